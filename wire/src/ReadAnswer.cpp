// A read answer into its objects: the server's own form in one pass over the bytes, anything
// else by the JSON library.
#include "conditions/ReadAnswer.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "conditions/ReadProtocol.h"
#include "conditions/WireError.h"

namespace cond {

namespace {

// The answer is JSON the one-pass reader does not take: the library reads it instead.
struct OtherForm {};

// The server's form: its keys in its order, no spaces, the escapes it writes.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ == text_.size(); }
  // Takes literal when the text goes on with it.
  bool take(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }
  void expect(std::string_view literal) {
    if (!take(literal)) throw OtherForm{};
  }
  bool boolean() {
    if (take("true")) return true;
    expect("false");
    return false;
  }
  template <typename T>
  T integer() {
    T value{};
    const char* begin = text_.data() + at_;
    const char* end = text_.data() + text_.size();
    const auto [past, ec] = std::from_chars(begin, end, value);
    // A fraction, an exponent or a number out of range: the library's reading decides.
    if (ec != std::errc() || past == begin ||
        (past != end && (*past == '.' || *past == 'e' || *past == 'E'))) {
      throw OtherForm{};
    }
    // JSON has no leading zeros, which from_chars takes.
    const char* digits = begin + (*begin == '-' ? 1 : 0);
    if (past - digits > 1 && *digits == '0') throw OtherForm{};
    at_ += static_cast<std::size_t>(past - begin);
    return value;
  }
  std::string string() {
    expect("\"");
    std::string out;
    for (;;) {
      const std::size_t run = at_;
      while (at_ < text_.size() && plain(text_[at_])) ++at_;
      out.append(text_, run, at_ - run);
      if (at_ == text_.size() || static_cast<unsigned char>(text_[at_]) < 0x20) throw OtherForm{};
      if (text_[at_++] == '"') return out;
      out += escaped();
    }
  }

 private:
  static bool plain(char c) {
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  }
  // The byte an escape stands for, after its backslash; \u only below U+0080, as the server
  // writes control characters.
  char escaped() {
    if (at_ == text_.size()) throw OtherForm{};
    switch (const char c = text_[at_++]) {
      case '"':
      case '\\':
      case '/':
        return c;
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'u': {
        unsigned code = 0;
        const char* begin = text_.data() + at_;
        if (text_.size() - at_ < 4) throw OtherForm{};
        const auto [past, ec] = std::from_chars(begin, begin + 4, code, 16);
        if (ec != std::errc() || past != begin + 4 || code >= 0x80) throw OtherForm{};
        at_ += 4;
        return static_cast<char>(code);
      }
      default:
        throw OtherForm{};
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

ReadObject object(Reader& in) {
  ReadObject o;
  in.expect("{\"channel\":");
  o.channel = in.integer<std::uint32_t>();
  in.expect(",\"condition\":");
  o.condition = in.string();
  in.expect(",\"inserted\":");
  o.inserted = in.string();
  in.expect(",\"since\":");
  o.since = in.integer<std::int64_t>();
  in.expect(",\"size\":");
  o.size = in.integer<std::uint64_t>();
  if (in.take(",\"text\":")) {
    o.text = in.string();
  } else {
    in.expect(",\"textBase64\":");
    o.text = fromBase64(in.string());
    o.base64 = true;
  }
  in.expect(",\"truncated\":");
  o.truncated = in.boolean();
  in.expect(",\"until\":");
  o.until = in.integer<std::int64_t>();
  in.expect("}");
  return o;
}

void objects(Reader& in, ReadAnswer& a) {
  in.expect(",\"objects\":[");
  if (in.take("]")) return;
  do {
    a.objects.push_back(object(in));
  } while (in.take(","));
  in.expect("]");
}

void next(Reader& in, ReadAnswer& a) {
  if (!in.take("null")) a.next = in.string();
}

// A page as the server writes it: a head answer's next after its objects, a full answer's
// before them (the library's key order).
ReadAnswer page(std::string_view text) {
  Reader in(text);
  ReadAnswer a;
  in.expect("{\"folder\":");
  a.folder = in.string();
  in.expect(",\"isFolder\":");
  a.isFolder = in.boolean();
  if (in.take(",\"next\":")) {
    next(in, a);
    objects(in, a);
  } else {
    objects(in, a);
    in.expect(",\"next\":");
    next(in, a);
  }
  in.expect("}");
  if (!in.atEnd()) throw OtherForm{};
  return a;
}

using nlohmann::json;

const json* member(const json& j, const char* name, json::value_t type) {
  const auto it = j.find(name);
  if (it == j.end()) return nullptr;
  const bool fits =
      type == json::value_t::number_integer ? it->is_number_integer() : it->type() == type;
  if (!fits) throw WireError(std::string("the answer's \"") + name + "\" has the wrong type");
  return &*it;
}

const json& required(const json& j, const char* name, json::value_t type) {
  const json* m = member(j, name, type);
  if (m == nullptr) throw WireError(std::string("an object of the answer has no \"") + name + "\"");
  return *m;
}

template <typename T>
T integerOf(const json& j, const char* name) {
  const json& n = required(j, name, json::value_t::number_integer);
  const bool fits =
      n.is_number_unsigned()
          ? n.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<T>::max())
          : n.get<std::int64_t>() >= std::int64_t(std::numeric_limits<T>::min()) &&
                (n.get<std::int64_t>() < 0 || std::uint64_t(n.get<std::int64_t>()) <=
                                                  std::uint64_t(std::numeric_limits<T>::max()));
  if (!fits) throw WireError(std::string("the answer's \"") + name + "\" is out of range");
  return n.get<T>();
}

ReadObject objectOf(const json& j) {
  if (!j.is_object()) throw WireError("an object of the answer is not a JSON object");
  ReadObject o;
  o.channel = integerOf<std::uint32_t>(j, "channel");
  o.condition = required(j, "condition", json::value_t::string).get<std::string>();
  o.inserted = required(j, "inserted", json::value_t::string).get<std::string>();
  o.since = integerOf<std::int64_t>(j, "since");
  o.size = integerOf<std::uint64_t>(j, "size");
  if (const json* t = member(j, "text", json::value_t::string)) {
    o.text = t->get<std::string>();
  } else {
    o.text = fromBase64(required(j, "textBase64", json::value_t::string).get<std::string>());
    o.base64 = true;
  }
  o.truncated = required(j, "truncated", json::value_t::boolean).get<bool>();
  o.until = integerOf<std::int64_t>(j, "until");
  return o;
}

}  // namespace

ReadAnswer parseReadAnswerByLibrary(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw WireError("the answer is not JSON");
  if (!j.is_object()) throw WireError("the answer is not a JSON object");
  ReadAnswer a;
  if (const json* f = member(j, "folder", json::value_t::string)) a.folder = f->get<std::string>();
  if (const json* f = member(j, "isFolder", json::value_t::boolean)) a.isFolder = f->get<bool>();
  if (const json* e = member(j, "error", json::value_t::string)) a.error = e->get<std::string>();
  if (const json* r = member(j, "reason", json::value_t::string)) a.reason = r->get<std::string>();
  if (const json* list = member(j, "objects", json::value_t::array)) {
    for (const json& o : *list) a.objects.push_back(objectOf(o));
  }
  if (const auto n = j.find("next"); n != j.end() && !n->is_null()) {
    if (!n->is_string()) throw WireError("the answer's \"next\" is neither null nor a cursor");
    a.next = n->get<std::string>();
  }
  if (a.error.empty() && !j.contains("objects")) throw WireError("the answer holds no objects");
  return a;
}

ReadAnswer parseReadAnswer(std::string_view text) {
  // The library's reading also refuses text that is not UTF-8; this one takes bytes as they
  // are, so it reads only what the library would read the same.
  if (validUtf8(text)) {
    try {
      return page(text);
    } catch (const OtherForm&) {
      // read below
    }
  }
  return parseReadAnswerByLibrary(text);
}

}  // namespace cond
