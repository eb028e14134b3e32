// Writing a key file: a private file, made beside its folder's other files
// through a temporary, never through a symbolic link.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cipher/key.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"

namespace vantorell {

namespace {

namespace fs = std::filesystem;

Status SaveFailure(Failure *failure, const std::string &path, std::string reason, int error) {
  return SetFailure(failure, Status::Destination, path, std::move(reason), error);
}

// Makes the missing folders above `path`, each readable by its owner only.
Status MakeFolders(const std::string &path, Failure *failure) {
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) {
    return Status::Ok;
  }
  std::error_code error;
  if (fs::is_directory(folder, error)) {
    return Status::Ok;
  }
  fs::path made;
  for (const fs::path &part : folder) {
    made /= part;
    if (fs::create_directory(made, error)) {
      fs::permissions(made, fs::perms::owner_all, error);
    }
    if (error) {
      return SaveFailure(failure, path, "cannot create its folder", error.value());
    }
  }
  return Status::Ok;
}

// Refuses what a key is never written over: a folder, a symbolic link
// (unless replacing), anything but a regular file, a key without `replace`.
Status CheckPlace(const std::string &path, bool replace, Failure *failure) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
    return SaveFailure(failure, path, "is a folder: name the key file inside it", EISDIR);
  }
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) {
    return Status::Ok;
  }
  if (fs::is_directory(status)) {
    return SaveFailure(failure, path, "is a folder: name the key file inside it", EISDIR);
  }
  if (replace) {
    return Status::Ok;
  }
  if (fs::is_symlink(status)) {
    return SaveFailure(failure, path, "is a symbolic link: a key is never written through one",
                       ELOOP);
  }
  if (!fs::is_regular_file(status)) {
    return SaveFailure(failure, path, "is not a regular file", 0);
  }
  return SaveFailure(failure, path, "a key already exists", EEXIST);
}

} // namespace

Status KeySave(const CipherKey &key, const std::string &path, const KeySaveOptions &options,
               Failure *failure) {
  if (options.make_folders) {
    if (const Status status = MakeFolders(path, failure); status != Status::Ok) {
      return status;
    }
  }
  if (const Status status = CheckPlace(path, options.replace, failure); status != Status::Ok) {
    return status;
  }
  platform::ReplaceOptions replace;
  replace.private_file = true;
  replace.replace_existing = options.replace;
  replace.temporaries = options.temporaries;
  const std::string text = KeyFormat(key);
  auto replacement = platform::Replacement::Create(path.c_str(), replace);
  Status status = replacement.status();
  if (status == Status::Ok) {
    status = replacement->Write(text.data(), text.size());
  }
  if (status == Status::Ok) {
    status = replacement->Commit();
  }
  if (status == Status::Ok) {
    return status;
  }
  const int error = platform::SystemError();
  if (error == EEXIST) { // made by someone else since the check
    return SaveFailure(failure, path, "a key already exists", EEXIST);
  }
  // No system call failed: something other than a regular file is in the way.
  return SaveFailure(failure, path,
                     error != 0 ? "cannot write the key file" : "is not a regular file", error);
}

} // namespace vantorell
