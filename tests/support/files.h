// Small file chores of tests: a file's bytes, writing a fixture, listing a
// folder.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes the bytes (replacing the file); mode >= 0 sets its permission bits.
// Raises std::runtime_error when the file cannot be written.
void WriteFile(const std::string& path, const std::string& bytes, int mode = -1);
// Moves the file's last write by `seconds`. Raises std::runtime_error when
// it cannot.
void ShiftMtime(const std::string& path, int seconds);
// The names in a folder, sorted, without "." and ".."; empty for none.
std::vector<std::string> FolderEntries(const std::string& dir);
// The same in the order the file system lists them.
std::vector<std::string> FolderEntriesInListingOrder(const std::string& dir);

// Access ACLs and user.* attributes, set and read by the system's own tools
// (setfacl, getfattr), as a user would. SetAcl takes setfacl's -m text
// ("u:daemon:r,g::-,m::r") and is false when the file or its file system
// refuses; AclOf gives getfacl's lines (no header, no effective rights).
bool SetAcl(const std::string& path, const std::string& entries);
std::string AclOf(const std::string& path);
bool SetUserAttribute(const std::string& path, const std::string& name, const std::string& value);
// The attribute's value; "<none>" when the file has none of that name.
std::string UserAttribute(const std::string& path, const std::string& name);

// A save of `file` through the save helper that dies before its commit (a
// crash, a kill), in a process of its own that has ended when this
// returns: the name of the temporary file it left in the file's folder,
// "<none>" when it left none.
std::string LeftoverOfADeadSave(const std::string& file);

}  // namespace testsupport
