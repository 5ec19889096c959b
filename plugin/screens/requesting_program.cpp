#include "plugin/screens/requesting_program.h"

#include <plist/plist.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/files.h"
#include "plugin/frame/texts.h"

namespace varovuruz {
namespace {

// The name in an Info.plist: its display name, else its bundle name, when either is a string.
std::optional<std::string> nameInInfo(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> name;
  if (plist_get_node_type(root) == PLIST_DICT) {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      plist_t node = plist_dict_get_item(root, key);
      if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) continue;
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text != nullptr) {
        name = std::string(text);
        free(text);
        break;
      }
    }
  }
  plist_free(root);
  return name;
}

// The name in the Info.plist of an application folder. The folder belongs to whoever asks, who
// may put a link, a FIFO or a file on a mount of their own there: no link is followed, only a
// regular file of a plist's size is read, the open never waits for a writer, and the read runs
// on a thread of its own that is given up on after a short deadline.
std::optional<std::string> bundleName(const std::filesystem::path& app) {
  struct Read {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<std::string>> bytes;
  };
  auto read = std::make_shared<Read>();
  std::thread([read, info = (app / "Contents" / "Info.plist").string()] {
    auto bytes = platform::readFileNoLinks(info, RequestingProgram::kMaxInfoPlistBytes);
    std::lock_guard lock(read->mutex);
    read->bytes = std::move(bytes);
    read->done.notify_all();
  }).detach();
  std::unique_lock lock(read->mutex);
  if (!read->done.wait_for(lock, RequestingProgram::kInfoPlistDeadline,
                           [&] { return read->bytes.has_value(); }))
    return std::nullopt;
  if (!*read->bytes || (*read->bytes)->empty()) return std::nullopt;
  return nameInInfo(**read->bytes);
}

}  // namespace

std::string RequestingProgram::appName(const std::string& path) {
  auto contains = [&](std::string_view part) { return path.find(part) != std::string::npos; };
  if (contains("/System Settings.app/") || contains("/ExtensionKit/Extensions/"))
    return L("IdentityClient.Mac.Privilege.App.SystemSettings", "System Settings");
  if (path.ends_with("/sudo"))
    return L("IdentityClient.Mac.Privilege.App.Sudo", "sudo in Terminal");
  if (contains("Diruzivaz.app")) return "Diruzivaz";
  if (contains("/Installer.app/") || contains("PackageKit"))
    return L("IdentityClient.Mac.Privilege.App.Installer", "Installer");

  // The path's components as a file address counts them, the root included.
  std::vector<std::string> parts;
  if (path.starts_with("/")) parts.emplace_back("/");
  for (const auto& part : std::filesystem::path(path))
    if (!part.empty() && part != "/") parts.push_back(part.string());
  const std::string last = parts.empty() ? std::string() : parts.back();
  while (parts.size() >= 2 && std::filesystem::path(parts.back()).extension() != ".app")
    parts.pop_back();
  if (parts.size() < 2) return last;

  std::filesystem::path app;
  for (const auto& part : parts) app /= part;
  if (auto name = bundleName(app)) return *name;
  return std::filesystem::path(parts.back()).stem().string();
}

std::string RequestingProgram::purpose(const std::string& right) {
  struct Row {
    std::vector<const char*> rights;
    const char* key;
    const char* english;
  };
  static const std::vector<Row> rows = {
      {{"com.ziruvod.identity.sudo"},
       "IdentityClient.Mac.Privilege.Purpose.Sudo",
       "wants administrator approval to run a command."},
      {{"com.ziruvod.identity.configure"},
       "IdentityClient.Mac.Privilege.Purpose.Configure",
       "wants to change the Ziruvod Identity configuration."},
      {{"system.preferences.security"},
       "IdentityClient.Mac.Privilege.Purpose.Security",
       "wants to change Privacy & Security settings."},
      {{"system.preferences.accounts"},
       "IdentityClient.Mac.Privilege.Purpose.Accounts",
       "wants to change Users & Groups."},
      {{"system.preferences.network", "system.services.systemconfiguration.network"},
       "IdentityClient.Mac.Privilege.Purpose.Network",
       "wants to change network settings."},
      {{"system.preferences.datetime"},
       "IdentityClient.Mac.Privilege.Purpose.DateTime",
       "wants to change the date and time."},
      {{"system.preferences.sharing"},
       "IdentityClient.Mac.Privilege.Purpose.Sharing",
       "wants to change sharing settings."},
      {{"system.preferences.energysaver"},
       "IdentityClient.Mac.Privilege.Purpose.Energy",
       "wants to change energy settings."},
      {{"system.preferences.printing", "system.print.admin"},
       "IdentityClient.Mac.Privilege.Purpose.Printing",
       "wants to change printer settings."},
  };
  for (const auto& row : rows)
    for (const char* name : row.rights)
      if (right == name) return L(row.key, row.english);
  if (right.starts_with("system.install"))
    return L("IdentityClient.Mac.Privilege.Purpose.Install", "wants to install new software.");
  if (right.starts_with("system.preferences"))
    return L("IdentityClient.Mac.Privilege.Purpose.Settings", "wants to change system settings.");
  return L("IdentityClient.Mac.Privilege.Purpose.Generic", "wants to make changes ({right}).",
           {{"right", right}});
}

}  // namespace varovuruz
