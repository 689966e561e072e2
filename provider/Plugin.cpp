// The plug-in's entry point for hosts that load WendraDriveProvider.so.
#include "FileProviderExtension.h"
#include "framework/Plugin.h"

FP_EXPORT_EXTENSION(wendra::FileProviderExtension)
