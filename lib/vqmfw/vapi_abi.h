// The three entry points of the directory-client API library as this
// program calls them (resolved with dlsym, so only their types live here).
// 0 means success for each; a session is an opaque pointer.
#pragma once

extern "C" {
using VkxSessionOpenFn = int (*)(int mode, int flags, void** session);
using VkxGetAuditLevelFn = int (*)(void* session, const char* userName, int* level);
using VkxSessionCloseFn = int (*)(void* session);
}

inline constexpr const char kVapiLibraryName[] = "libvapi.so";
inline constexpr const char kVkxSessionOpen[] = "vkxSessionOpen";
inline constexpr const char kVkxGetAuditLevel[] = "vkxGetAuditLevel";
inline constexpr const char kVkxSessionClose[] = "vkxSessionClose";
