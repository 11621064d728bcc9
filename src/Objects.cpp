#include "Objects.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <conditions/ConditionScanner.h>
#include "Read.h"
#include "Snapshot.h"
#include "conditions/Escape.h"
#include "conditions/ReadProtocol.h"
#include "cool/ChannelSelection.h"
#include "cool/Exception.h"
#include "cool/IFolder.h"

namespace {

// Folders a pass reads under one hold of conditionsMutex, and the text bytes after which it lets
// go sooner: a command waits at most for that much reading.
constexpr std::size_t kPassFolders = 64;
constexpr std::size_t kPassBytes = 4 << 20;
// Past this many stores the follower has not seen yet, their record is dropped (each object may
// then be published twice): the follower sees every store within its interval.
constexpr std::size_t kMostRemembered = 10000;

// Each channel's latest object, by a few seeks: a browse of the end of the key range would read
// the folder's whole history, which grows with every store.
cool::IObjectIteratorPtr currentObjects(cool::IFolder& folder,
                                        const cool::ChannelSelection& channels) {
  return folder.latestObjects(channels);
}

// MQTT strings are UTF-8 without control characters: anything else is shown as the console
// shows it.
std::string propertyText(std::string_view s) {
  const bool plain = cond::validUtf8(s) && std::none_of(s.begin(), s.end(), [](char c) {
                       const auto u = static_cast<unsigned char>(c);
                       return u < 0x20 || u == 0x7f;
                     });
  return plain ? std::string(s) : cond::escaped(s);
}

}  // namespace

bool ObjectSettings::covers(std::string_view folder) const {
  if (!enabled) return false;
  if (subtrees.empty()) return true;
  return std::any_of(subtrees.begin(), subtrees.end(), [&](const std::string& t) {
    // A subtree ends at a '/': /A/BOld is not under /A/B.
    if (t == "/") return true;
    return folder.substr(0, t.size()) == t &&
           (folder.size() == t.size() || folder[t.size()] == '/');
  });
}

std::string objectTopic(cool::ChannelId channel, std::string_view folder) {
  if (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  std::string topic = "objects/" + std::to_string(channel) + "/";
  topic.append(folder);
  return topic;
}

DimRetained objectMessage(const cool::IObject& object, std::string_view folder,
                          std::size_t maxBytes, std::string& text) {
  text = textOf(object.payload());
  const std::size_t size = text.size();
  const bool utf8 = cond::validUtf8(text);
  const std::string condition = propertyText(conditionName(text));
  const bool truncated = size > maxBytes;
  if (truncated) text.resize(utf8 ? cond::utf8Cut(text, maxBytes) : maxBytes);
  return DimRetained{objectTopic(object.channelId(), folder),
                     text,
                     {{"since", std::to_string(object.since())},
                      {"until", std::to_string(object.until())},
                      {"inserted", propertyText(object.insertionTime())},
                      {"condition", condition},
                      {"size", std::to_string(size)},
                      {"truncated", truncated ? "true" : "false"}},
                     utf8};
}

ObjectTopics::ObjectTopics(ObjectSettings settings, boost::shared_ptr<cool::IDatabase> passes,
                           bool followed)
    : settings_(std::move(settings)), passes_(std::move(passes)), remember_(followed) {
  if (settings_.enabled) DimServer::setRetainedPass([this](DimRetainedSink& sink) { pass(sink); });
}

ObjectTopics::~ObjectTopics() {
  if (settings_.enabled) DimServer::setRetainedPass({});
}

std::size_t ObjectTopics::maxBytes() const {
  return std::min(settings_.maxBytes, DimServer::largestValue());
}

std::size_t ObjectTopics::publish(cool::IDatabase& db, const std::string& folder,
                                  const cool::ChannelSelection& channels, const Send& send,
                                  const std::map<cool::ChannelId, cool::ValidityKey>* skip) {
  if (!settings_.covers(folder)) return 0;
  try {
    cool::validatePath(folder);
  } catch (const cool::InvalidPath& e) {
    // Made by another tool: no topic can be made of it safely.
    if (refused_.insert(folder).second) {
      std::cerr << "... no object topic for '" << cond::escaped(folder)
                << "': " << cond::escapedMessage(e.what()) << std::endl;
    }
    return 0;
  }
  if (!db.existsFolder(folder)) return 0;  // a folder set
  const cool::IObjectIteratorPtr objects = currentObjects(*db.getFolder(folder), channels);
  const std::size_t most = maxBytes();
  std::size_t bytes = 0;
  std::string text;
  while (const cool::IObjectPtr o = objects->next()) {
    if (skip != nullptr) {
      const auto s = skip->find(o->channelId());
      if (s != skip->end() && s->second == o->since()) continue;
    }
    const DimRetained message = objectMessage(*o, folder, most, text);
    send(message, *o);
    bytes += message.payload.size() + 1;  // an empty text counts too
  }
  return bytes;
}

namespace {
const ObjectTopics::Send toEveryBroker = [](const DimRetained& m, const cool::IObject&) {
  DimServer::publishRetained(m);
};
}  // namespace

void ObjectTopics::stored(cool::IDatabase& db, const std::string& folder, cool::ChannelId channel) {
  if (!remember_) {
    publish(db, folder, cool::ChannelSelection(channel), toEveryBroker);
    return;
  }
  if (storedSince_.size() >= kMostRemembered) storedSince_.clear();
  // The follower will find this store too: what was published is remembered by its start.
  publish(db, folder, cool::ChannelSelection(channel),
          [&](const DimRetained& m, const cool::IObject& o) REQUIRES(conditionsMutex) {
            DimServer::publishRetained(m);
            storedSince_[folder][o.channelId()] = o.since();
          });
}

void ObjectTopics::changed(cool::IDatabase& db, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const auto known = storedSince_.find(path);
    try {
      publish(db, path, cool::ChannelSelection::all(), toEveryBroker,
              known == storedSince_.end() ? nullptr : &known->second);
    } catch (const cool::TransientError&) {
      throw;  // the database is away: the follower looks again
    } catch (const std::exception& e) {
      // A folder this build cannot read (another tool's) stops no other, nor the follower.
      if (refused_.insert(path).second) {
        std::cerr << "... no object topic for '" << cond::escaped(path)
                  << "': " << cond::escapedMessage(e.what()) << std::endl;
      }
    }
    if (known != storedSince_.end()) storedSince_.erase(known);
  }
}

void ObjectTopics::republishAll() {
  if (settings_.enabled) DimServer::republishRetained();
}

void ObjectTopics::pass(DimRetainedSink& sink) {
  const auto began = std::chrono::steady_clock::now();
  std::size_t published = 0;
  const Send toSink = [&](const DimRetained& m, const cool::IObject&) {
    sink.publish(m);
    ++published;
  };
  std::string after;
  bool whole = true;
  for (;;) {
    if (!sink.waitForRoom()) {
      whole = false;  // no broker of the pass is left, or the server stops
      break;
    }
    const locks::MutexLock lists(conditionsMutex);
    const std::vector<std::string> paths = listedPathsAfter(after, kPassFolders);
    if (paths.empty()) break;
    std::size_t bytes = 0;
    for (const std::string& path : paths) {
      after = path;
      try {
        bytes += publish(*passes_, path, cool::ChannelSelection::all(), toSink);
      } catch (const cool::TransientError&) {
        throw;  // the database is away: the pass ends, and the layer says so
      } catch (const std::exception& e) {
        // A folder that cannot be read stops no other.
        std::cerr << "... no object topic for '" << cond::escaped(path)
                  << "': " << cond::escapedMessage(e.what()) << std::endl;
      }
      if (bytes >= kPassBytes) break;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", took.count());
  std::cerr << "... " << published << " current objects published in " << seconds << " s"
            << (whole ? "" : " (the pass ended early: its brokers were lost or the server stops)")
            << std::endl;
}
