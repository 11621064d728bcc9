#include "NodeCache.h"

namespace cool::detail {

std::shared_ptr<const std::string> Interner::description(std::string_view text) {
  if (lastDescription_ && *lastDescription_ == text) return lastDescription_;
  auto it = descriptions_.find(text);
  if (it == descriptions_.end()) {
    it = descriptions_.emplace(std::string(text), std::make_shared<const std::string>(text)).first;
  }
  lastDescription_ = it->second;
  return it->second;
}

void Interner::Spec::start(FolderVersioning::Mode mode) {
  mode_ = mode;
  count_ = 0;
}

void Interner::Spec::add(std::string_view name, StorageType::TypeId type) {
  if (count_ == fields_.size()) fields_.emplace_back();
  fields_[count_].first.assign(name);
  fields_[count_].second = type;
  ++count_;
}

std::shared_ptr<const FolderSpecification> Interner::Spec::finish(Interner& interner) {
  return interner.spec(*this);
}

std::shared_ptr<const FolderSpecification> Interner::spec(const Spec& s) {
  auto same = [&](const FolderSpecification& spec) {
    const RecordSpecification& fields = spec.payloadSpecification();
    if (spec.versioningMode() != s.mode_ || fields.size() != s.count_) return false;
    for (std::size_t i = 0; i < s.count_; ++i) {
      if (fields[i].name != s.fields_[i].first || fields[i].type != s.fields_[i].second)
        return false;
    }
    return true;
  };
  if (lastSpec_ && same(*lastSpec_)) return lastSpec_;
  std::string key = std::to_string(s.mode_);
  for (std::size_t i = 0; i < s.count_; ++i) {
    key += '\x1e' + s.fields_[i].first + '\x1f' + std::to_string(s.fields_[i].second);
  }
  auto& slot = specs_[key];
  if (!slot) {
    auto spec = std::make_shared<FolderSpecification>(s.mode_);
    for (std::size_t i = 0; i < s.count_; ++i) {
      spec->payloadSpecification().extend(s.fields_[i].first, s.fields_[i].second);
    }
    slot = std::move(spec);
  }
  lastSpec_ = slot;
  return slot;
}

const NodeRow* NodeCache::find(const std::string& path) const {
  auto it = rows_.find(path);
  return it == rows_.end() ? nullptr : &it->second;
}

void NodeCache::add(const NodeRow& row) {
  if (capacity_ == 0 || !rows_.emplace(row.path, row).second) return;
  order_.push_back(row.path);
  if (order_.size() > capacity_) {
    rows_.erase(order_.front());
    order_.pop_front();
  }
}

void NodeCache::clear() {
  rows_.clear();
  order_.clear();
}

}  // namespace cool::detail
