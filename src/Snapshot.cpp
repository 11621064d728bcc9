#include "conditions/Snapshot.h"

#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "conditions/Console.h"
#include "cool/ChannelSelection.h"

char* folders = nullptr;
int sizeFldr = 0;
char* conditions = nullptr;
int sizeCond = 0;

DimService foldersService("FOLDERS_SERVICE", "C", folders, sizeFldr);
DimService conditionsService("CONDITIONS_SERVICE", "C", conditions, sizeCond);

namespace {

// Nodes under this prefix (a plain test on the leading characters) are not published.
const std::string kSkippedPrefix = "/DTD/structure.dtd";
const std::string kMarker = "<condition name=\"";

// The condition entry of a node: "-" for anything but a folder whose first object names one.
std::string conditionOf(cool::IDatabase& db, const std::string& path) {
  if (!db.existsFolder(path)) return "-";
  cool::IFolderPtr folder = db.getFolder(path);
  if (!folder) return "-";
  cool::IObjectIteratorPtr objects = folder->browseObjects(
      cool::ValidityKeyMin, cool::ValidityKeyMax,
      cool::ChannelSelection::all(static_cast<cool::ChannelSelection::Order>(0)), "");
  if (!objects) return "-";
  cool::IObjectPtr first = objects->next();
  if (!first) return "-";
  std::ostringstream text;
  first->payload()["data"].printValue(text);
  return conditionName(text.str());
}

// An entry stops at its first NUL byte: the list format cannot carry one.
std::string_view entryOf(const std::string& s) {
  return std::string_view(s.c_str());
}

// One list in the wire format, its length checked against the 32-bit size the services carry.
std::unique_ptr<char[]> makeList(const std::vector<std::string>& entries, int& size,
                                 const char* what) {
  std::size_t total = 0;
  for (const auto& e : entries) total += entryOf(e).size() + 1;
  if (total > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error(
        std::string("the ") + what + " list would take " + std::to_string(total) +
        " bytes, more than the 2147483647 a service carries; the previous snapshot stays");
  }
  auto buffer = std::make_unique<char[]>(total == 0 ? 1 : total);
  char* out = buffer.get();
  for (const auto& e : entries) {
    const std::string_view entry = entryOf(e);
    std::memcpy(out, entry.data(), entry.size());
    out += entry.size();
    *out++ = '\0';
  }
  size = static_cast<int>(total);
  return buffer;
}

}  // namespace

std::string conditionName(const std::string& text) {
  const std::size_t marker = text.find(kMarker);
  if (marker == std::string::npos) return "-";
  const std::size_t start = marker + kMarker.size();
  const std::size_t quote = text.find('"', start);
  return text.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
}

void getConditions(boost::shared_ptr<cool::IDatabase> db) {
  printLine("Conditions DB: ");
  const std::vector<std::string> nodes = db->listAllNodes(true);
  std::vector<std::string> folderEntries;
  std::vector<std::string> conditionEntries;
  folderEntries.reserve(nodes.size());
  conditionEntries.reserve(nodes.size());
  for (const std::string& path : nodes) {
    printLine("    NODE:" + path);
    if (path.compare(0, kSkippedPrefix.size(), kSkippedPrefix) == 0) continue;
    folderEntries.push_back(path);
    conditionEntries.push_back(conditionOf(*db, path));
  }

  int newSizeFldr = 0;
  int newSizeCond = 0;
  std::unique_ptr<char[]> newFolders = makeList(folderEntries, newSizeFldr, "folders");
  std::unique_ptr<char[]> newConditions = makeList(conditionEntries, newSizeCond, "conditions");

  // Install, publish, and only then let the previous buffers go.
  std::unique_ptr<char[]> oldFolders(folders);
  std::unique_ptr<char[]> oldConditions(conditions);
  folders = newFolders.release();
  sizeFldr = newSizeFldr;
  conditions = newConditions.release();
  sizeCond = newSizeCond;
  foldersService.updateService(folders, sizeFldr);
  conditionsService.updateService(conditions, sizeCond);
  foldersService.updateService(folders, sizeFldr);
}
