#include "batch_plan.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include <sys/stat.h>

#include "vantorell/api.h"

namespace fs = std::filesystem;

namespace vantorell::cli {

namespace {

// A name's extension in lower case: ".bmp", ".png", ".jpg".
std::string LowerExtension(const fs::path &path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Images are taken from folders by name: *.bmp, *.png, *.jpg and *.jpeg in any case.
bool IsImageName(const fs::path &path) {
  const std::string ext = LowerExtension(path);
  return ext == ".bmp" || ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// The output name of an input's name under OUTDIR: the same, but a JPEG's
// ends in .png (or .bmp with --to bmp), since JPEG is never written.
fs::path OutputName(fs::path relative, std::uint32_t to) {
  const std::string ext = LowerExtension(relative);
  if (ext == ".jpg" || ext == ".jpeg") {
    relative.replace_extension(to == VANTORELL_FORMAT_BMP ? ".bmp" : ".png");
  }
  return relative;
}

// The shard of an output name: FNV-1a (64 bits) of its name relative to
// OUTDIR, with '/' between folders, so that every machine given the same
// inputs splits them the same way, whatever their order or OUTDIR.
unsigned ShardOf(const fs::path &relative, unsigned count) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : relative.generic_string()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return static_cast<unsigned>(hash % count);
}

// The output name of a file under OUTDIR: a relative path from a list keeps
// its folders (as `find DIR` prints them), anything else gives its name only.
fs::path RelativeName(const fs::path &path, bool from_list) {
  const fs::path normal = path.lexically_normal();
  if (from_list && normal.is_relative() && !normal.empty() && *normal.begin() != "..") {
    return normal;
  }
  return path.filename();
}

class Planner {
public:
  Planner(const TransformArgs &args, Progress &report)
      : output_dir_(NodeOf(*args.output_dir)), args_(args), report_(report) {}

  void Refuse(Failure failure) {
    report_.Print(FailureLine(failure));
    ++plan_.failed;
    plan_.failures.emplace_back(plan_.inputs++, std::move(failure));
  }

  void Add(const fs::path &source, const fs::path &input_name) {
    const fs::path relative = OutputName(input_name, args_.to);
    if (args_.shard && ShardOf(relative, args_.shard->second) != args_.shard->first) {
      return;
    }
    BatchFile job{source.string(),
                  (fs::path(*args_.output_dir) / relative).lexically_normal().string(), 0, 0};
    const auto [it, fresh] = claimed_.emplace(job.destination, job.source);
    if (!fresh) {
      Refuse(HostFailure(VANTORELL_E_ARGUMENT, job.source,
                         "would overwrite " + QuoteName(job.destination) +
                             ", already written from " + QuoteName(it->second)));
      return;
    }
    std::error_code ec;
    if (SameFile(job.source, job.destination)) {
      plan_.own_outputs.push_back(job.source);
      return;
    }
    if (args_.skip_existing && fs::exists(fs::symlink_status(job.destination, ec))) {
      ++plan_.inputs;
      ++plan_.skipped;
      return;
    }
    job.order = plan_.inputs++;
    plan_.files.push_back(std::move(job));
  }

  void Input(const std::string &input, bool from_list) {
    std::error_code ec;
    const fs::path path(input);
    if (input == "-") {
      Refuse(HostFailure(VANTORELL_E_ARGUMENT, input,
                         "standard input is not a batch input (use --files-from - for a list)"));
      return;
    }
    if (!fs::is_directory(path, ec)) {
      Add(path, RelativeName(path, from_list));
      return;
    }
    if (!args_.recursive) {
      Refuse(HostFailure(VANTORELL_E_SOURCE, input, "is a folder (use -r to take folders)"));
      return;
    }
    // The folder's own name heads its tree under OUTDIR ("." gives none).
    const fs::path normal = path.lexically_normal();
    fs::path base = normal.filename().empty() ? normal.parent_path().filename() : normal.filename();
    if (base == "." || base == "..") {
      base.clear();
    }
    if (from_list && RelativeName(normal, true) == normal && normal != ".") {
      base = normal;
    }
    std::vector<fs::path> found;
    auto it = fs::recursive_directory_iterator(path, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // OUTDIR inside the tree holds this batch's outputs, never its inputs:
      // walking it would encrypt them again on every resumed run.
      if (output_dir_ && it->is_directory(ec) && SameNode(it->path(), *output_dir_)) {
        it.disable_recursion_pending();
        continue;
      }
      if (IsImageName(it->path()) && it->is_regular_file(ec)) {
        found.push_back(it->path());
      }
    }
    if (ec) {
      Refuse(HostFailure(VANTORELL_E_SOURCE, input, "cannot list the folder", ec.value()));
    }
    std::sort(found.begin(), found.end());
    for (const fs::path &file : found) {
      Add(file, base / file.lexically_relative(path));
    }
  }

  // Makes each output folder once, so that the workers only transform. Files
  // whose folder cannot be made fail with it.
  void MakeFolders() {
    std::set<fs::path> folders;
    for (const BatchFile &job : plan_.files) {
      folders.insert(fs::path(job.destination).parent_path());
    }
    std::set<fs::path> failed;
    for (const fs::path &folder : folders) {
      std::error_code ec;
      if (!folder.empty() && !fs::create_directories(folder, ec) && ec) {
        failed.insert(folder);
        Failure failure = HostFailure(VANTORELL_E_DESTINATION, folder.string(),
                                      "cannot create the folder", ec.value());
        report_.Print(FailureLine(failure));
        plan_.failures.emplace_back(plan_.inputs, std::move(failure));
      }
    }
    if (failed.empty()) {
      return;
    }
    plan_.failed += std::erase_if(plan_.files, [&](const BatchFile &job) {
      return failed.count(fs::path(job.destination).parent_path()) != 0;
    });
  }

  Plan &plan() { return plan_; }

  // Removes the temporaries that killed runs of this host left in the output
  // folders. Returns how many.
  std::size_t RemoveStaleTemporaries() const {
    std::set<std::string> folders;
    for (const BatchFile &job : plan_.files) {
      folders.insert(fs::path(job.destination).parent_path().string());
    }
    std::size_t removed = 0;
    for (const std::string &folder : folders) {
      removed += static_cast<std::size_t>(vantorell_remove_stale_temporaries(folder.c_str()));
    }
    return removed;
  }

private:
  struct Node {
    std::uintmax_t device;
    std::uintmax_t inode;
  };

  static std::optional<Node> NodeOf(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::nullopt;
    }
    return Node{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino)};
  }

  static bool SameNode(const fs::path &path, const Node &node) {
    const auto other = NodeOf(path);
    return other && other->device == node.device && other->inode == node.inode;
  }

  // True when writing `destination` would replace `source`: the same path,
  // or the same file by another name (a link, a hard link, "./").
  static bool SameFile(const std::string &source, const std::string &destination) {
    if (fs::path(source).lexically_normal() == fs::path(destination).lexically_normal()) {
      return true;
    }
    const auto node = NodeOf(source);
    return node && SameNode(destination, *node);
  }

  std::optional<Node> output_dir_; // OUTDIR, when it exists already
  const TransformArgs &args_;
  Progress &report_;
  Plan plan_;
  std::unordered_map<std::string, std::string> claimed_; // output -> the input that took it
};

} // namespace

std::optional<Failure> ReadList(const TransformArgs &args, std::vector<std::string> &out) {
  const std::string &name = *args.files_from;
  const bool standard_input = name == "-";
  const auto unread = [&](int error) {
    return HostFailure(VANTORELL_E_SOURCE, standard_input ? "standard input" : name,
                       "cannot read the list of files", error);
  };
  std::FILE *file = standard_input ? stdin : std::fopen(name.c_str(), "rb");
  if (file == nullptr) {
    return unread(errno);
  }
  std::string text;
  char block[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    text.append(block, got);
  }
  const int error = std::ferror(file) != 0 ? errno : 0;
  if (!standard_input) {
    std::fclose(file);
  }
  if (error != 0) {
    return unread(error);
  }
  const char end = args.null_separated ? '\0' : '\n';
  for (std::size_t at = 0; at < text.size();) {
    std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) {
      stop = text.size();
    }
    std::string entry = text.substr(at, stop - at);
    if (!args.null_separated && !entry.empty() && entry.back() == '\r') {
      entry.pop_back();
    }
    if (!entry.empty()) {
      out.push_back(std::move(entry));
    }
    at = stop + 1;
  }
  return std::nullopt;
}

Plan PlanBatch(const TransformArgs &args, const std::vector<std::string> &listed,
               Progress &report) {
  Planner planner(args, report);
  for (const std::string &input : args.inputs) {
    planner.Input(input, false);
  }
  for (const std::string &input : listed) {
    planner.Input(input, true);
  }
  if (planner.plan().own_outputs.empty()) {
    planner.MakeFolders();
    planner.plan().stale_removed = planner.RemoveStaleTemporaries();
  }
  return std::move(planner.plan());
}

void MeasureFiles(std::vector<BatchFile> &files) {
  for (BatchFile &job : files) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(job.source, ec);
    job.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const BatchFile &a, const BatchFile &b) { return a.bytes > b.bytes; });
}

} // namespace vantorell::cli
