#include "Read.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

#include <conditions/ConditionScanner.h>
#include "Console.h"
#include "conditions/Condition.h"
#include "conditions/Escape.h"
#include "conditions/ReadProtocol.h"
#include "cool/ChannelSelection.h"
#include "cool/Exception.h"
#include "cool/Record.h"

namespace {

using nlohmann::json;

// A request the server cannot serve: its error code and a reason for a person.
struct Refusal {
  std::string error, reason;
};

json errorAnswer(const std::string& folder, const Refusal& r) {
  json j{{"error", r.error}, {"reason", r.reason}};
  // Left out while the folder is not known, as when the request could not be parsed.
  if (!folder.empty()) j["folder"] = folder;
  return j;
}

std::string dump(const json& j) {
  // Every text in an answer was checked or encoded: replace is the last guard, never the rule.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Where a page starts: after the object (channel, since) of the previous page.
struct Cursor {
  cool::ChannelId channel = 0;
  cool::ValidityKey since = 0;
};

// The cursor of a page ending at (channel, since) of folder: "<channel>:<since>:<folder>".
// Opaque to clients; it names its folder, so a cursor of another folder is refused.
std::string cursorText(const Cursor& c, const std::string& folder) {
  return std::to_string(c.channel) + ":" + std::to_string(c.since) + ":" + folder;
}

template <typename T>
bool number(std::string_view text, T& out) {
  // The whole text has to be the number: "12x" stops at the x and fails, and a value too large for
  // T fails through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<Cursor> parseCursor(const std::string& text, const std::string& folder) {
  const auto a = text.find(':');
  // Only the first two colons separate, so a folder name may hold colons itself. "7:100:/a/b"
  // gives a = 1 and b = 5: channel 7, since 100, folder "/a/b".
  const auto b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos || text.substr(b + 1) != folder) return std::nullopt;
  Cursor c;
  // from_chars takes a minus sign for a signed type, so a negative since is refused separately.
  if (!number(std::string_view(text).substr(0, a), c.channel) ||
      !number(std::string_view(text).substr(a + 1, b - a - 1), c.since) || c.since < 0) {
    return std::nullopt;
  }
  return c;
}

// The defaults describe the widest page: the whole validity range, every channel, from the start.
// since is set for a full text only, and parse refuses the combinations that do not fit.
struct Request {
  std::string folder;
  cool::ValidityKey from = cool::ValidityKeyMin, to = cool::ValidityKeyMax;
  std::optional<cool::ChannelId> channel;
  std::size_t limit = cond::kReadDefaultLimit;
  std::optional<Cursor> after;
  bool full = false;
  std::optional<cool::ValidityKey> since;
};

// An integer in [low, high], or a refusal naming the field.
std::uint64_t integer(const json& j, const char* name, std::uint64_t low, std::uint64_t high) {
  // The parser stores non-negative integers as unsigned and negative ones as signed. The sign is
  // tested before the cast, since -1 cast to 64 unsigned bits would become a huge number rather
  // than a refusal.
  const bool in = j.is_number_unsigned()
                      ? j.get<std::uint64_t>() >= low && j.get<std::uint64_t>() <= high
                      : j.is_number_integer() && j.get<std::int64_t>() >= 0 &&
                            static_cast<std::uint64_t>(j.get<std::int64_t>()) >= low &&
                            static_cast<std::uint64_t>(j.get<std::int64_t>()) <= high;
  if (!in) {
    throw Refusal{"bad-request", std::string(name) + " is not an integer in [" +
                                     std::to_string(low) + ", " + std::to_string(high) + "]"};
  }
  return j.is_number_unsigned() ? j.get<std::uint64_t>()
                                : static_cast<std::uint64_t>(j.get<std::int64_t>());
}

cool::ValidityKey key(const json& j, const char* name) {
  if (!j.is_number_integer())
    throw Refusal{"bad-request", std::string(name) + " is not an integer"};
  // An unsigned value may still exceed the signed key: 9223372036854775808 is a valid unsigned
  // integer but one past ValidityKeyMax, and would turn negative in the conversion below.
  if (j.is_number_unsigned() ? j.get<std::uint64_t>() > std::uint64_t(cool::ValidityKeyMax)
                             : j.get<std::int64_t>() < 0) {
    throw Refusal{"bad-request", std::string(name) + " is outside [0, 9223372036854775807]"};
  }
  return j.get<cool::ValidityKey>();
}

// How each field of a request is read into it; a field not in this table is refused.
struct Field {
  std::string_view name;
  void (*read)(const json& value, Request& r);
};

constexpr Field kFields[] = {
    {"folder",
     [](const json& value, Request& r) {
       if (!value.is_string()) throw Refusal{"bad-request", "folder is not a string"};
       r.folder = value.get<std::string>();
     }},
    {"from", [](const json& value, Request& r) { r.from = key(value, "from"); }},
    {"to", [](const json& value, Request& r) { r.to = key(value, "to"); }},
    {"since", [](const json& value, Request& r) { r.since = key(value, "since"); }},
    {"channel",
     [](const json& value, Request& r) {
       r.channel = static_cast<cool::ChannelId>(
           integer(value, "channel", 0, std::numeric_limits<cool::ChannelId>::max()));
     }},
    {"limit",
     [](const json& value, Request& r) {
       r.limit = static_cast<std::size_t>(integer(value, "limit", 1, cond::kReadMaxLimit));
     }},
    {"after",
     [](const json& value, Request& r) {
       if (value.is_null()) return;
       if (!value.is_string()) throw Refusal{"bad-request", "after is not a cursor (a string)"};
       r.after = Cursor{};  // checked against the folder once the folder is known
     }},
    {"text",
     [](const json& value, Request& r) {
       if (value != "head" && value != "full") {
         throw Refusal{"bad-request", "text is neither \"head\" nor \"full\""};
       }
       r.full = value == "full";
     }},
};

// The request's text as a JSON object, or a refusal.
json requestObject(std::string_view text) {
  if (text.size() > cond::kReadMaxRequest) {
    throw Refusal{"bad-request",
                  "the request has more than " + std::to_string(cond::kReadMaxRequest) + " bytes"};
  }
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw Refusal{"bad-request", "the request is not JSON"};
  if (!j.is_object()) throw Refusal{"bad-request", "the request is not a JSON object"};
  return j;
}

// Each field read by its entry of kFields.
Request readFields(const json& j) {
  Request r;
  for (const auto& item : j.items()) {
    const std::string& name = item.key();  // a name of its own: clang's lambdas take no binding
    const auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&](const Field& f) { return f.name == name; });
    if (field == std::end(kFields)) throw Refusal{"bad-request", "unknown field '" + name + "'"};
    field->read(item.value(), r);
  }
  return r;
}

// The rules between fields: the folder given and valid, the cursor of that folder, the key
// range in order, a full text one object.
void checkFields(const json& j, Request& r) {
  if (!j.contains("folder")) throw Refusal{"bad-request", "the request names no folder"};
  try {
    cool::validatePath(r.folder);
  } catch (const cool::Exception& e) {
    throw Refusal{"bad-request", e.what()};
  }
  if (r.after) {
    r.after = parseCursor(j.at("after").get<std::string>(), r.folder);
    if (!r.after) throw Refusal{"bad-request", "after is not a cursor of this folder"};
  }
  if (r.from > r.to) throw Refusal{"bad-request", "from is after to"};
  if (r.full && !r.since) throw Refusal{"bad-request", "a full text needs the object's since"};
  if (r.full && (r.after || j.contains("from") || j.contains("to") || j.contains("limit"))) {
    throw Refusal{"bad-request", "a full text is one object: since and channel only"};
  }
  if (!r.full && r.since) throw Refusal{"bad-request", "since is for a full text"};
}

Request parse(std::string_view text) {
  const json j = requestObject(text);
  Request r = readFields(j);
  checkFields(j, r);
  return r;
}

}  // namespace

namespace {

// The field an object's text is: "data", else the first text field; spec.size() for none.
std::size_t textField(const cool::RecordSpecification& spec) {
  std::size_t field = spec.index(cond::kDataField);
  if (field == spec.size() || !cool::StorageType::isString(spec[field].type)) {
    field = 0;
    while (field < spec.size() && !cool::StorageType::isString(spec[field].type)) ++field;
  }
  return field;
}

// textOf's text without a stream: a view of the record's own string where it holds one (a
// page's thousand objects each built a stream and copied its text twice), else written into
// scratch. The view lives as long as payload.
std::string_view textView(const cool::IRecord& payload, std::string& scratch) {
  if (const auto* record = dynamic_cast<const cool::Record*>(&payload)) {
    const std::size_t field = textField(record->specification());
    if (field < record->specification().size()) {
      if (const auto* text = std::get_if<std::string>(&record->value(field))) return *text;
    }
  }
  scratch = textOf(payload);
  return scratch;
}

}  // namespace

std::string textOf(const cool::IRecord& payload) {
  const cool::RecordSpecification& spec = payload.specification();
  const std::size_t field = textField(spec);
  std::ostringstream out;
  if (field < spec.size()) {
    payload[spec[field].name].printValue(out);
  } else {
    for (std::size_t i = 0; i < spec.size(); ++i) {
      payload[spec[i].name].print(out);
      out << '\n';
    }
  }
  return std::move(out).str();
}

namespace {

// A string in JSON as the library writes it (dump, above): answers keep their bytes without a
// tree of values per object. Text that is not UTF-8 (rare: a name from another tool) takes the
// library's way.
void appendJsonString(std::string& out, std::string_view s) {
  if (!cond::validUtf8(s)) {
    out += dump(json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

// One object of an answer, its fields in the order the library sorts them.
void appendObject(std::string& out, const cool::IObject& o, bool full) {
  std::string scratch;
  const std::string_view text = textView(o.payload(), scratch);
  const std::size_t size = text.size();
  const std::string_view condition = conditionName(text);
  bool truncated = false;
  std::size_t shown = size;
  if (!full && size > cond::kReadHeadBytes) {
    shown =
        cond::validUtf8(text) ? cond::utf8Cut(text, cond::kReadHeadBytes) : cond::kReadHeadBytes;
    truncated = true;
  }
  const std::string_view head = text.substr(0, shown);
  out += "{\"channel\":";
  out += std::to_string(o.channelId());
  out += ",\"condition\":";
  appendJsonString(out, condition);
  out += ",\"inserted\":";
  appendJsonString(out, o.insertionTime());
  out += ",\"since\":";
  out += std::to_string(o.since());
  out += ",\"size\":";
  out += std::to_string(size);
  if (cond::travelsAsText(head)) {
    out += ",\"text\":";
    appendJsonString(out, head);
  } else {
    out += ",\"textBase64\":\"";
    out += cond::base64(head);
    out += '"';
  }
  out += truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"until\":";
  out += std::to_string(o.until());
  out += '}';
}

// One object of a full answer: its text whole, however long.
std::string fullAnswer(cool::IFolder& folder, const Request& r) {
  const cool::ChannelId channel = r.channel.value_or(cond::kChannel);
  const auto objects = folder.browseObjects(*r.since, *r.since, cool::ChannelSelection(channel));
  for (auto o = objects->next(); o; o = objects->next()) {
    if (o->since() != *r.since) continue;
    std::string out = "{\"folder\":";
    appendJsonString(out, r.folder);
    out += ",\"isFolder\":true,\"next\":null,\"objects\":[";
    appendObject(out, *o, true);
    out += "]}";
    return out;
  }
  return dump(
      errorAnswer(r.folder, {"no-such-object", "no object of channel " + std::to_string(channel) +
                                                   " starts at " + std::to_string(*r.since)}));
}

// One browse of a page: a run of channels from a key on, skipping objects up to a cursor's.
struct Segment {
  cool::ChannelId first, last;
  cool::ValidityKey from;
  std::optional<cool::ValidityKey> after;  // skip objects starting at or before it
};

constexpr cool::ChannelId kLastChannel = std::numeric_limits<cool::ChannelId>::max();

// The browses of a page: the channels asked for; after a cursor, the rest of its channel, then
// (no channel asked for) the later channels.
std::vector<Segment> segmentsOf(const Request& r) {
  if (!r.after) {
    return {{r.channel.value_or(0), r.channel.value_or(kLastChannel), r.from, std::nullopt}};
  }
  if (r.channel && *r.channel != r.after->channel) {
    throw Refusal{"bad-request", "after is a cursor of another channel"};
  }
  std::vector<Segment> segments;
  if (r.after->since < r.to) {
    segments.push_back(
        {r.after->channel, r.after->channel, std::max(r.from, r.after->since + 1), r.after->since});
  }
  if (!r.channel && r.after->channel < kLastChannel) {
    segments.push_back({r.after->channel + 1, kLastChannel, r.from, std::nullopt});
  }
  return segments;
}

// The objects of a page as they are taken, up to its limits, written straight into the answer:
// its head without the '}', then each object (taken back when it would make the answer too long).
class Page {
 public:
  explicit Page(const Request& r)
      : r_(r),
        out_(dump(json{{"folder", r.folder}, {"isFolder", true}})),
        // What the answer takes past its objects at most: the array's end and the longest next,
        // with the room pages have always kept (they end at the same objects as ever).
        tail_(std::string("],\"next\":\"\"}").size() +
              cursorText({kLastChannel, cool::ValidityKeyMax}, r.folder).size() + 10) {
    out_.pop_back();
    out_ += ",\"objects\":[";
    out_.reserve(std::min(r.limit * 512, cond::kReadHeadAnswerBytes));  // a page's usual bytes
  }

  // Takes the objects of s; false once the page is full (more objects are left). A run of
  // channels from a key on is browsed a channel at a time, each found by its latest object: a
  // browse of one channel starts at the object valid at its start, one of several channels
  // reads every object before it (the last pages of a long history cost as much as the first).
  bool fillFrom(cool::IFolder& folder, const Segment& s) {
    if (s.first == s.last || s.from == cool::ValidityKeyMin) return fillChannels(folder, s);
    const auto latest = folder.latestObjects(
        cool::ChannelSelection(s.first, s.last, cool::ChannelSelection::channelBeforeSince));
    for (auto o = latest->next(); o; o = latest->next()) {
      if (!fillChannels(folder, {o->channelId(), o->channelId(), s.from, s.after})) return false;
    }
    return true;
  }

  std::string answer(bool more) {
    out_ += "],\"next\":";
    out_ += more ? dump(json(cursorText(*lastGiven_, r_.folder))) : std::string("null");
    out_ += '}';
    return std::move(out_);
  }

 private:
  bool fillChannels(cool::IFolder& folder, const Segment& s) {
    const auto it = folder.browseObjects(
        s.from, r_.to,
        cool::ChannelSelection(s.first, s.last, cool::ChannelSelection::channelBeforeSince));
    for (auto o = it->next(); o; o = it->next()) {
      if (s.after && o->since() <= *s.after) continue;
      if (!take(*o)) return false;
    }
    return true;
  }

  // Adds o unless the page holds its limit of objects or o would take it past its bytes.
  bool take(const cool::IObject& o) {
    if (given_ == r_.limit) return false;
    const std::size_t before = out_.size();
    if (given_ > 0) out_ += ',';
    appendObject(out_, o, false);
    if (given_ > 0 && out_.size() + tail_ >= cond::kReadHeadAnswerBytes) {
      out_.resize(before);
      return false;
    }
    ++given_;
    lastGiven_ = Cursor{o.channelId(), o.since()};
    return true;
  }

  const Request& r_;
  std::string out_;
  const std::size_t tail_;
  std::size_t given_ = 0;
  std::optional<Cursor> lastGiven_;
};

// A page of objects with the heads of their texts: at most r.limit, and fewer when more would
// take the answer to kReadHeadAnswerBytes (one always fits: a head is 64 KiB, base64 at most
// 87,384 bytes). Objects come by channel, then since; a page resumes after its cursor's object
// with a browse of the rest of that channel, then one of the later channels.
std::string headAnswer(cool::IFolder& folder, const Request& r) {
  Page page(r);
  for (const Segment& s : segmentsOf(r)) {
    if (!page.fillFrom(folder, s)) return page.answer(true);
  }
  return page.answer(false);
}

// What a reader may be told of a read the database failed.
std::string failureReason(const std::exception& e) {
  if (dynamic_cast<const cool::TransientError*>(&e) != nullptr) {
    return "the database cannot be read now (busy or out of reach); ask again later";
  }
  if (dynamic_cast<const cool::UnsupportedSpecification*>(&e) != nullptr ||
      dynamic_cast<const cool::InvalidValue*>(&e) != nullptr) {
    return "this server cannot read the folder's fields or values (written by another tool); "
           "its operators can see why in its console";
  }
  return "the server could not read the folder; its operators can see why in its console";
}

}  // namespace

std::string readAnswer(cool::IDatabase& db, std::string_view text) {
  std::string folder;
  try {
    const Request r = parse(text);
    folder = r.folder;
    if (!db.existsFolder(r.folder)) {
      if (db.existsFolderSet(r.folder)) {
        json j = errorAnswer(r.folder, {"folder-set", r.folder + " is a folder set: it holds "
                                                                 "folders, not objects"});
        j["isFolder"] = false;
        return dump(j);
      }
      return dump(errorAnswer(r.folder, {"no-such-node", "no node " + r.folder}));
    }
    const cool::IFolderPtr f = db.getFolder(r.folder);
    return r.full ? fullAnswer(*f, r) : headAnswer(*f, r);
  } catch (const Refusal& e) {
    return dump(errorAnswer(folder, e));
  } catch (const std::exception& e) {
    // The database's own message may name files, hosts and users: the console keeps it (one
    // write, beside the command thread's lines), the reader gets what it can act on. The same
    // failure again is not said again: a reader asking for the same folder in a loop must not
    // flood the console.
    const std::string line = "... read of " + cond::escaped(folder) +
                             " failed: " + cond::escapedMessage(e.what()) + "\n";
    {
      static locks::Mutex lastMutex;
      static std::string last GUARDED_BY(lastMutex);
      const locks::MutexLock lock(lastMutex);
      if (line != last) printLines(line);
      last = line;
    }
    return dump(errorAnswer(folder, {"failed", failureReason(e)}));
  }
}

ReadRequest::ReadRequest(std::vector<boost::shared_ptr<cool::IDatabase>> dbs)
    : free_(std::move(dbs)) {
  const std::size_t workers = free_.size();
  rpc_ = std::make_unique<DimRpc>(
      cond::kReadRequestName,
      [this](const std::string& request, const std::string&) {
        struct Held {
          ReadRequest& self;
          boost::shared_ptr<cool::IDatabase> db;
          ~Held() { self.give(std::move(db)); }
        } held{*this, take()};
        return readAnswer(*held.db, request);
      },
      cond::kReadQueueLimit,
      dump(errorAnswer("", {"busy", "the server has " + std::to_string(cond::kReadQueueLimit) +
                                        " reads waiting; ask again later"})),
      cond::kReadMaxRequest, workers);
}

boost::shared_ptr<cool::IDatabase> ReadRequest::take() {
  const locks::MutexLock lock(mutex_);
  // As many workers as handles: a worker asking always finds one.
  returned_.wait(mutex_, [&]() REQUIRES(mutex_) { return !free_.empty(); });
  auto db = std::move(free_.back());
  free_.pop_back();
  return db;
}

void ReadRequest::give(boost::shared_ptr<cool::IDatabase> db) {
  {
    const locks::MutexLock lock(mutex_);
    free_.push_back(std::move(db));
  }
  returned_.notifyAll();  // as many workers as handles: a waiter is rare
}

ReadRequest::~ReadRequest() = default;
