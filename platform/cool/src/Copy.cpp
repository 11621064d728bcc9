// The copy of a whole database, above the backends: a read snapshot of the source walked in
// listing order (a folder set always comes before the nodes under it), and the destination's
// creating transaction filled with the same rows.
#include "cool/Copy.h"

#include <chrono>
#include <unordered_map>

#include "Backend.h"
#include "Path.h"
#include "cool/Exception.h"

namespace cool {

CopyCounts copyDatabase(const std::string& source, const std::string& dest,
                        const std::function<void(const CopyCounts&)>& progress,
                        const Settings& settings) {
  using Clock = std::chrono::steady_clock;
  const auto from = detail::ConnectionString::parse(source);
  const auto to = detail::ConnectionString::parse(dest);
  const detail::BackendKind& fromKind = detail::backendKind(from);
  const detail::BackendKind& toKind = detail::backendKind(to);
  from.required("dbname");
  to.required("dbname");
  const auto reader = fromKind.open(from, settings, true);
  detail::Created made = toKind.create(to, settings);
  detail::WriteTransaction& tx = *made.tx;

  std::unordered_map<std::string, std::int64_t> sets;  // folder sets made: path -> id
  sets.emplace("/", tx.findNode("/")->id);
  CopyCounts counts;
  auto reported = Clock::now();
  const auto snapshot = reader->readSnapshot();
  const auto walk = snapshot->walk(true, nullptr);
  for (detail::WalkRow row; walk->next(row);) {
    const detail::NodeRow& node = row.node;
    if (node.path == "/") continue;
    const auto parent = sets.find(detail::parentPath(node.path));
    if (parent == sets.end()) {
      throw StorageError("cannot copy '" + detail::printable(node.path) +
                         "': the source holds no folder set above it");
    }
    const std::int64_t id =
        tx.insertNode(node.path, parent->second, node.isFolder, *node.description, node.spec.get());
    ++counts.nodes;
    if (!node.isFolder) {
      sets.emplace(node.path, id);
    } else {
      const auto objects =
          snapshot->browse(node, ValidityKeyMin, ValidityKeyMax, ChannelSelection::all());
      for (detail::ObjectRow o; objects->next(o);) {
        tx.insertObject(id, o.channel, o.since, o.until, o.insertionTime, o.values);
        ++counts.objects;
      }
    }
    if (progress && Clock::now() - reported >= std::chrono::seconds(1)) {
      progress(counts);
      reported = Clock::now();
    }
  }
  tx.commit();
  return counts;
}

}  // namespace cool
