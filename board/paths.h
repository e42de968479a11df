// Mapping of the tools' DOS-style relative paths ("OTHERS\USER.DAT") onto the
// Linux file system under the working directory.
//
// Each component is first looked up under its exact name. When that does not
// exist it is matched without regard to the case of ASCII letters (a board
// copied from a DOS disk may carry "others/user.dat"); a name that holds
// double-byte characters is compared as its CP932 bytes and, failing that, as
// its UTF-8 form. A component found nowhere keeps the name as given, so a file
// the tools create gets the upper-case name they use.
#pragma once

#include <string>
#include <string_view>

namespace tier {

// The '/' path, relative to the working directory, that dos_path names.
std::string map_path(std::string_view dos_path);

// Looks up one component in directory dir ("." for the working directory):
// the entry name that matches name under the rule above, or name itself when
// none does.
std::string find_entry(const std::string& dir, std::string_view name);

// The key under which two names match: ASCII letters upper-cased, double-byte
// characters left alone.
std::string dos_fold(std::string_view cp932_name);
// The same key written to out, which has room for cp932_name.size() bytes.
void dos_fold_to(char* out, std::string_view cp932_name);

}  // namespace tier
