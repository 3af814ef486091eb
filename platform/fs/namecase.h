// File names compared as a server that takes them ignoring letter case
// compares them: every letter that has a case in a UTF-8 name, not only
// ASCII's. For file names only: what stored files or peers rely on in
// ASCII upper case (INI keys, HTTP headers, the host in a stamp key) stays
// with UpperCase and SameText.
#pragma once

#include <string>

namespace plat {

// The name with each letter folded by the Unicode library's default full
// case folding (so "Ü" and "ü" give one form, and "ß" gives "ss"). A path
// is folded part by part between '/'. A part that is not valid UTF-8 has
// its ASCII letters folded and every other byte kept as it is: its
// encoding is not known, so only those bytes can be read as letters.
std::string FoldedFileName(const std::string& name);

// Whether the two names (or paths) fold alike.
bool SameFileName(const std::string& a, const std::string& b);

}  // namespace plat
