// The plug-in's entry point for hosts that load WendraDriveProvider.so.
#include "provider/FileProviderExtension.h"
#include "platform/framework/Plugin.h"

FP_EXPORT_EXTENSION(wendra::FileProviderExtension)
