// The text stream that a snapshot has each folder's payload printed into. It keeps only what
// the condition name needs, the name itself once the marker has been seen, so a payload of
// megabytes is read as it is written and never copied. Not thread-safe.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

//! The condition name in a payload text: what follows the first `<condition name="` up to the
//! next double quote (or the end), or "-" when there is no such marker.
std::string_view conditionName(std::string_view text);

class ConditionScanner : private std::streambuf, public std::ostream {
 public:
  ConditionScanner() : std::ostream(static_cast<std::streambuf*>(this)) {}
  //! Empties the stream for the next text.
  void reset() {
    state_ = searching;
    matched_ = 0;
    name_.clear();
    clear();
  }
  //! The condition name of the text written since the reset: what follows the first
  //! `<condition name="` up to the next double quote (or the end), or "-" without a marker.
  std::string_view name() const { return state_ == searching ? std::string_view("-") : name_; }

 private:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    scan(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }
  std::streambuf::int_type overflow(std::streambuf::int_type c) override {
    using traits = std::streambuf::traits_type;
    if (!traits::eq_int_type(c, traits::eof())) {
      const char ch = traits::to_char_type(c);
      scan(std::string_view(&ch, 1));
    }
    return traits::not_eof(c);
  }
  void scan(std::string_view chunk);

  enum State { searching, inName, done };
  State state_ = searching;
  std::size_t matched_ = 0;  // bytes of the marker that end what was written so far
  std::string name_;
};
