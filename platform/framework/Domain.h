// Domain: the place a provider serves, as the host registered it. Plain value.
#pragma once

#include <string>

namespace fp {

struct Domain {
    std::string identifier;
    std::string displayName;

    friend bool operator==(const Domain&, const Domain&) = default;
};

}  // namespace fp
