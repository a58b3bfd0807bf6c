// The API hash of the CEF release these headers describe (3.3359.1774). The
// wrapper refuses a libcef whose cef_api_hash(0) reports anything else.

#ifndef CEF_MINIMAL_INCLUDE_CEF_API_HASH_H_
#define CEF_MINIMAL_INCLUDE_CEF_API_HASH_H_

#define CEF_API_HASH_WINDOWS "cf092ef692a2ff18b0fc732b58bde9b8b8655fcc"
#define CEF_API_HASH_LINUX "6b57a640612f8d459042917ad2568b1526a70af4"

#endif  // CEF_MINIMAL_INCLUDE_CEF_API_HASH_H_
