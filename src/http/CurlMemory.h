// libcurl's memory functions, with a small cache for the large blocks it allocates and frees
// for every transfer (its receive buffer above all).
//
// Without the cache the heap hands such blocks back to the system between transfers, and the
// next transfer touches fresh pages again; on virtual machines where a first touch costs tens of
// microseconds per page that costs more than the transfer of a small file. Used through
// curl_global_init_mem; any thread (the cache has its own lock).
#pragma once

namespace HTTPInternal_n {

// curl_global_init with these memory functions. False when libcurl cannot be initialised.
[[nodiscard]] bool InitialiseCurlWithMemoryCache();
// curl_global_cleanup, then the cached blocks are released.
void CleanupCurlWithMemoryCache();

}  // namespace HTTPInternal_n
