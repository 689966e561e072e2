/*
 * Builds a complete PNG file in memory. makePng fills a buffer with raw RGB rows, compresses it
 * with zlib, then writes the signature and the IHDR, IDAT and IEND chunks in that order through
 * appendChunk.
 */
#include "devserver/PngImage.h"

#include <zlib.h>

#include <vector>

namespace wendra::devserver {

namespace {

void appendBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBigEndian(out, static_cast<uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    // The CRC covers the type and the data but not the length field, which counts the data alone.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    appendBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string makePng(int width, int height, uint32_t seed) {
    // A seed of 0x336699 gives r 0x99, g 0x66 and b 0x33; the top byte is ignored.
    const uint8_t r = static_cast<uint8_t>(seed);
    const uint8_t g = static_cast<uint8_t>(seed >> 8);
    const uint8_t b = static_cast<uint8_t>(seed >> 16);

    std::string raw;
    raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type: none
        for (int x = 0; x < width; ++x) {
            // Grows from 0 at the top left and stays below 255: the last pixel of a 4 x 4 image
            // gets 6 * 255 / 8 = 191.
            const int shade = (x + y) * 255 / (width + height);
            raw.push_back(static_cast<char>((r + shade) & 0xff));
            raw.push_back(static_cast<char>((g + shade / 2) & 0xff));
            raw.push_back(static_cast<char>((b + 255 - shade) & 0xff));
        }
    }
    uLongf packedLength = compressBound(static_cast<uLong>(raw.size()));
    std::vector<Bytef> packed(packedLength);
    // packedLength goes in as the buffer's capacity and comes out as the compressed size, which
    // IDAT uses below.
    compress2(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), Z_BEST_SPEED);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    appendBigEndian(header, static_cast<uint32_t>(width));
    appendBigEndian(header, static_cast<uint32_t>(height));
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packedLength));
    appendChunk(png, "IEND", "");
    return png;
}

}  // namespace wendra::devserver
