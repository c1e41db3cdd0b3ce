// Containers of configuration records that keep "absent" apart from "present but empty": the
// equality of records, the emptiness test of the configuration watcher and the JSON reader all
// tell the two apart. Any change through the container makes it present.
//
//   core::List<std::string> eps;                 // absent
//   eps.push_back("web");                        // present, one entry
//   core::Map<int> m = core::Map<int>::Empty();  // present, no entry
//   core::Box<Node> child;  // optional value held on the heap (self-containing records)
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::core {

// An ordered list that may be absent.
template <typename T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;
  List(std::initializer_list<T> values) : items_(values), present_(true) {}
  List(std::vector<T> values) : items_(std::move(values)), present_(true) {}  // NOLINT
  static List Empty() { return List(std::vector<T>{}); }

  bool IsNil() const { return !present_; }
  void Reset() { items_.clear(), present_ = false; }
  // Makes the list present (keeping its items) and returns the items.
  std::vector<T>& Items() { return present_ = true, items_; }
  const std::vector<T>& Items() const { return items_; }
  operator const std::vector<T>&() const { return items_; }  // NOLINT

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& front() { return items_.front(); }
  const T& front() const { return items_.front(); }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }

  void push_back(T value) { Items().push_back(std::move(value)); }
  template <typename... A>
  T& emplace_back(A&&... args) {
    return Items().emplace_back(std::forward<A>(args)...);
  }
  // Empties the list; it stays present.
  void clear() { Items().clear(); }

  friend bool operator==(const List& a, const List& b) { return a.present_ == b.present_ && a.items_ == b.items_; }

 private:
  std::vector<T> items_;
  bool present_ = false;
};

// A map from name to value, in ascending key order, that may be absent.
template <typename V>
class Map {
 public:
  using Base = std::map<std::string, V, std::less<>>;
  using key_type = std::string;
  using mapped_type = V;
  using value_type = typename Base::value_type;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;

  Map() = default;
  Map(std::initializer_list<value_type> values) : items_(values), present_(true) {}
  static Map Empty() {
    Map m;
    m.present_ = true;
    return m;
  }

  bool IsNil() const { return !present_; }
  void Reset() { items_.clear(), present_ = false; }
  Base& Items() { return present_ = true, items_; }
  const Base& Items() const { return items_; }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator find(std::string_view key) { return items_.find(key); }
  const_iterator find(std::string_view key) const { return items_.find(key); }
  bool contains(std::string_view key) const { return items_.find(key) != items_.end(); }
  const V& at(std::string_view key) const { return items_.find(key)->second; }
  V& at(std::string_view key) { return items_.find(key)->second; }

  V& operator[](const std::string& key) { return Items()[key]; }
  template <typename... A>
  std::pair<iterator, bool> emplace(A&&... args) {
    return Items().emplace(std::forward<A>(args)...);
  }
  template <typename X>
  std::pair<iterator, bool> insert_or_assign(std::string key, X&& value) {
    return Items().insert_or_assign(std::move(key), std::forward<X>(value));
  }
  std::size_t erase(std::string_view key) {
    auto it = items_.find(key);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }
  void clear() { Items().clear(); }

  friend bool operator==(const Map& a, const Map& b) { return a.present_ == b.present_ && a.items_ == b.items_; }

 private:
  Base items_;
  bool present_ = false;
};

// An optional value kept on the heap, with value semantics (copying copies the value). For
// records that contain themselves, where std::optional cannot be used.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace() { return *(p_ = std::make_unique<T>()); }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace platform::core
