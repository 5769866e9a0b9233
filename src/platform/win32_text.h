#pragma once
// Texts between the client (UTF-8) and the Win32 API (UTF-16), and the system's own
// descriptions of its error codes. Windows builds only.

#include <string>
#include <string_view>

namespace ambrel::win32 {

/// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);

/// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

/// UTF-16 to UTF-8 where an unpaired surrogate keeps its own three-byte form (as in
/// WTF-8): bytes that are not valid UTF-8, so that a caller checking for valid Unicode
/// refuses such a text as it refuses bytes that are not UTF-8 on POSIX.
std::string narrow_keeping_lone_surrogates(std::wstring_view utf16);

/// The system's description of error `code` (a GetLastError value) in UTF-8, without the
/// line break Windows ends it with; messages of `module` (a loaded DLL's handle, such as
/// winhttp.dll's) are looked up first. "error N" when there is no description.
std::string error_text(unsigned long code, void* module = nullptr);

/// error_text of GetLastError().
std::string last_error_text();

}  // namespace ambrel::win32
