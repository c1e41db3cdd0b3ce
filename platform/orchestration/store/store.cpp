/*
 * Keeps the cluster's records in memory as tables of protobuf rows and changes them only through
 * commands, each applied as a whole or not at all. Apply takes the writer lock, raises the
 * version, runs the actions in order while collecting undo steps and events, and on the first
 * error plays the undo steps backwards. Watchers get the events after the lock is released.
 * Readers take the shared lock and return copies, so no pointer into a table leaves the store.
 * Snapshot and Restore carry the rows and version across, and the lookup indexes are rebuilt from
 * the rows.
 */
#include "platform/orchestration/store/store.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <mutex>

#include "platform/orchestration/crypto/crypto.h"

namespace platform::orchestration::store {
namespace {

using core::Error;
using core::Failure;

// Plain ASCII ranges, so the answer doesn't depend on the locale and bytes of multi-byte
// characters are refused.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Marks an error as the caller's bad input, apart from the not-found, already-exists and
// failed-precondition codes used further down.
Error Invalid(std::string text) { return Error(std::move(text)).WithCode(code::kInvalidArgument); }

// Per-table knowledge: where a record keeps its ID, name and meta, and what its kind is
// called in messages.
template <typename T>
struct Traits;

// kUniqueName decides at compile time whether Table keeps the name index for this type and whether
// ApplyTo refuses a second row of the same name.
template <>
struct Traits<api::Config> {
  static constexpr const char* kKind = "config";
  static constexpr bool kUniqueName = true;
  static const std::string& Name(const api::Config& c) { return c.spec().annotations().name(); }
  static const google::protobuf::Map<std::string, std::string>& Labels(const api::Config& c) {
    return c.spec().annotations().labels();
  }
};
template <>
struct Traits<api::Node> {
  static constexpr const char* kKind = "node";
  // Nodes may share a name, so they are found by ID alone and the name index stays empty for them.
  static constexpr bool kUniqueName = false;
  static const std::string& Name(const api::Node& n) { return n.spec().annotations().name(); }
};
template <>
struct Traits<api::Service> {
  static constexpr const char* kKind = "service";
  static constexpr bool kUniqueName = true;
  static const std::string& Name(const api::Service& s) { return s.spec().annotations().name(); }
};
template <>
struct Traits<api::Task> {
  static constexpr const char* kKind = "task";
  static constexpr bool kUniqueName = false;
  static const std::string& Name(const api::Task&) {
    // Name returns a reference, so the empty name needs an object that outlives the call.
    static const std::string kNone;
    return kNone;
  }
};
template <>
struct Traits<api::Cluster> {
  static constexpr const char* kKind = "cluster";
  static constexpr bool kUniqueName = true;
  static const std::string& Name(const api::Cluster& c) { return c.spec().annotations().name(); }
};

using UndoLog = std::vector<std::function<void()>>;

// One table: rows by ID and, where names are unique, an ID by name. Writes log their inverse
// so a refused command can be rolled back.
template <typename T>
class Table {
 public:
  // The pointer goes into the map and dies when the row is erased, which Put does even for a
  // replacement. Copy the row first if it is needed after a write.
  const T* Get(std::string_view id) const {
    auto it = rows_.find(std::string(id));
    return it == rows_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, T>& Rows() const { return rows_; }
  const std::map<std::string, std::string>& ByName() const { return by_name_; }

  const T* FindByName(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : Get(it->second);
  }

  // Inserts or replaces. The undo step holds copies of the ID and the former row, if there was
  // one: undoing a replacement puts that row back, undoing an insert just erases. It also points
  // at this table, so it must run before the table goes away.
  void Put(T row, UndoLog& undo) {
    std::string id = row.id();
    std::optional<T> old;
    if (const T* cur = Get(id)) old = *cur;
    undo.push_back([this, id, old] {
      Erase(id);
      if (old) Insert(*old);
    });
    // Erasing first drops the former name from the index. Otherwise a row renamed from "a" to "b"
    // would still be found under "a".
    Erase(id);
    Insert(std::move(row));
  }

  void Remove(const std::string& id, UndoLog& undo) {
    const T* cur = Get(id);
    if (cur == nullptr) return;
    // Copies the row before Erase destroys it, since cur points into the map.
    undo.push_back([this, old = *cur] { Insert(old); });
    Erase(id);
  }

  void Clear() {
    rows_.clear();
    by_name_.clear();
  }
  // Stores a row without an undo step, as Restore and the undo steps need. It doesn't clear the
  // index entry of a former name, so a row with the same ID has to be erased beforehand.
  void Insert(T row) {
    if constexpr (Traits<T>::kUniqueName) {
      // Rows without a name stay out of the index, so any number of them can exist and FindByName
      // doesn't return them.
      if (!Traits<T>::Name(row).empty()) by_name_[Traits<T>::Name(row)] = row.id();
    }
    // The ID is copied out first because the row is moved from in the next statement.
    std::string id = row.id();
    rows_.insert_or_assign(std::move(id), std::move(row));
  }

 private:
  void Erase(const std::string& id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    if constexpr (Traits<T>::kUniqueName) {
      auto n = by_name_.find(Traits<T>::Name(it->second));
      // The index entry goes only if it still points to this row; a name that another row has
      // taken over stays.
      if (n != by_name_.end() && n->second == id) by_name_.erase(n);
    }
    rows_.erase(it);
  }

  std::map<std::string, T> rows_;
  std::map<std::string, std::string> by_name_;
};

// Copies the rows out in ID order, so the caller can use them after the lock is gone.
template <typename T>
std::vector<T> Values(const Table<T>& t) {
  std::vector<T> out;
  out.reserve(t.Rows().size());
  for (const auto& [_, v] : t.Rows()) out.push_back(v);
  return out;
}

}  // namespace

// Accepts "web-1" and "a", refuses "-web", "web." and anything over 64 bytes. The test for an
// empty name comes first because front() and back() need at least one character.
Status ValidateName(std::string_view name) {
  bool ok =
      !name.empty() && name.size() <= 64 && IsAlnum(name.front()) && IsAlnum(name.back()) &&
      std::all_of(name.begin(), name.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
  if (ok) return core::Ok();
  return Failure(
      Invalid(fmt::format("invalid name {:?}, only 64 [a-zA-Z0-9-_.] characters allowed, and the start and end "
                          "character must be [a-zA-Z0-9]",
                          name)));
}

Status ValidateConfigSpec(const api::ConfigSpec& spec) {
  if (auto st = ValidateName(spec.annotations().name()); !st) return st;
  // The limit itself is excluded: data of exactly kMaxConfigSize bytes is refused.
  if (spec.data().empty() || spec.data().size() >= kMaxConfigSize) {
    return Failure(Invalid(fmt::format("config data must be larger than 0 and less than {} bytes", kMaxConfigSize)));
  }
  return core::Ok();
}

// Gives equal messages equal bytes. Map fields have no fixed order in ordinary serialization, so
// two equal label maps could otherwise differ.
std::string Canonical(const google::protobuf::Message& m) {
  std::string out;
  {
    // Both streams must be destroyed before out is returned: bytes may still be buffered, and the
    // string is trimmed to its real length only as they close.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

bool SameContent(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return Canonical(a) == Canonical(b);
}

// Makes 25 characters from 25 random bytes: byte 0 gives 'a', 26 gives '0' and 37 gives 'b'. The
// result differs on every call, so an ID has to be chosen before the command is built; applying a
// command never calls this.
std::string NewId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = crypto::RandomBytes(25);
  std::string id;
  // The bytes are read as unsigned, since a negative char would give a negative index.
  for (unsigned char c : raw) id += kAlphabet[c % 36];
  return id;
}

// Splits the nanosecond count: 1,500,000,000 ns becomes 1 second and 500,000,000 nanos.
google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp ts;
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int>(ns % 1000000000));
  return ts;
}

google::protobuf::Timestamp Now() { return ToTimestamp(std::chrono::system_clock::now()); }

// The cast rounds to what the system clock can hold, so on a clock coarser than nanoseconds the
// last digits of a timestamp are lost.
std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

// All the state that a command can change, behind one pointer so that Restore can swap it in a
// single step. Access is guarded by the store's lock, not here.
struct Store::Tables {
  // Raised once per command that succeeds. Every row the command writes gets the same number, even
  // when it has several actions.
  std::uint64_t version = 0;
  Table<api::Config> configs;
  Table<api::Node> nodes;
  Table<api::Service> services;
  Table<api::Task> tasks;
  Table<api::Cluster> clusters;
  // Label key -> config IDs carrying it, to narrow label filters.
  std::map<std::string, std::set<std::string>> config_labels;

  void IndexConfigLabels(const api::Config& c, bool add) {
    for (const auto& [k, _] : c.spec().annotations().labels()) {
      if (add) {
        config_labels[k].insert(c.id());
      } else if (auto it = config_labels.find(k); it != config_labels.end()) {
        it->second.erase(c.id());
        // Drops a key together with its last config, so the index holds no empty sets.
        if (it->second.empty()) config_labels.erase(it);
      }
    }
  }

  // Rebuilds the index from the rows alone, so the order in which it was changed before doesn't
  // matter.
  void Reindex() {
    config_labels.clear();
    for (const auto& [_, c] : configs.Rows()) IndexConfigLabels(c, true);
  }

  template <typename T>
  Status ApplyTo(Table<T>& table, const api::StoreAction& action, T row, UndoLog& undo, std::vector<Event>& events);

  Status ApplyAction(const api::StoreAction& action, UndoLog& undo, std::vector<Event>& events);
};

// Runs one action against one table. Checks come before the first write, so a refused action
// leaves nothing of its own behind; earlier actions of the same command are undone by Apply.
// Timestamps are taken from the command or the stored row and never from the clock, so the same
// commands give the same rows wherever they are applied.
template <typename T>
Status Store::Tables::ApplyTo(Table<T>& table, const api::StoreAction& action, T row, UndoLog& undo,
                              std::vector<Event>& events) {
  const char* kind = Traits<T>::kKind;
  auto emit = [&](const T& stored) {
    // An event is the action with its record replaced by the row as stored, so watchers see the
    // version and times that were stamped here.
    Event e = action;
    if constexpr (std::is_same_v<T, api::Config>) *e.mutable_config() = stored;
    if constexpr (std::is_same_v<T, api::Node>) *e.mutable_node() = stored;
    if constexpr (std::is_same_v<T, api::Service>) *e.mutable_service() = stored;
    if constexpr (std::is_same_v<T, api::Task>) *e.mutable_task() = stored;
    if constexpr (std::is_same_v<T, api::Cluster>) *e.mutable_cluster() = stored;
    events.push_back(std::move(e));
  };
  // Only configs have a label index, so this does nothing for other types. Either side may be
  // null: no old row on create, no new one on remove.
  auto reindex = [&](const T* old, const T* now) {
    if constexpr (std::is_same_v<T, api::Config>) {
      if (old) IndexConfigLabels(*old, false);
      if (now) IndexConfigLabels(*now, true);
      undo.push_back([this] { Reindex(); });
    }
  };

  switch (action.kind()) {
    case api::StoreAction::CREATE: {
      if (row.id().empty()) return Failure(Invalid(fmt::format("{} ID must be set", kind)));
      if constexpr (std::is_same_v<T, api::Config>) {
        if (auto st = ValidateConfigSpec(row.spec()); !st) return st;
      }
      if constexpr (std::is_same_v<T, api::Service>) {
        if (auto st = ValidateName(Traits<T>::Name(row)); !st) return st;
      }
      // ID and name are checked against the tables as the earlier actions of this command left
      // them, so a command can't create the same record twice.
      if (table.Get(row.id()) != nullptr) {
        return Failure(Error(fmt::format("{} {} already exists", kind, row.id())).WithCode(code::kAlreadyExists));
      }
      if constexpr (Traits<T>::kUniqueName) {
        if (table.FindByName(Traits<T>::Name(row)) != nullptr) {
          return Failure(
              Error(fmt::format("{} {} already exists", kind, Traits<T>::Name(row))).WithCode(code::kAlreadyExists));
        }
      }
      // Overwrites whatever version the caller sent; the row's version is the store version of the
      // command that wrote it.
      row.mutable_meta()->mutable_version()->set_index(version);
      if (!row.meta().has_updated_at()) {
        *row.mutable_meta()->mutable_updated_at() = row.meta().created_at();
      }
      table.Put(row, undo);
      reindex(nullptr, table.Get(row.id()));
      emit(row);
      return core::Ok();
    }
    case api::StoreAction::UPDATE: {
      const T* cur = table.Get(row.id());
      if (cur == nullptr) {
        return Failure(Error(fmt::format("{} {} not found", kind, row.id())).WithCode(code::kNotFound));
      }
      // Zero means no check. Otherwise the caller must name the version it read: if it read 7 and
      // another command has since written the row as 9, the update is refused rather than
      // overwriting that change.
      if (action.expected_version() != 0 && action.expected_version() != cur->meta().version().index()) {
        return Failure(Error("update out of sequence").WithCode(code::kFailedPrecondition));
      }
      if constexpr (std::is_same_v<T, api::Config>) {
        return Failure(Invalid("config records cannot be updated"));
      }
      if constexpr (Traits<T>::kUniqueName) {
        const T* other = table.FindByName(Traits<T>::Name(row));
        // Finding the row itself under the name is fine, as that is an update without a rename.
        if (other != nullptr && other->id() != row.id()) {
          return Failure(
              Error(fmt::format("{} {} already exists", kind, Traits<T>::Name(row))).WithCode(code::kAlreadyExists));
        }
      }
      // A write that changes nothing is no write: the version and UpdatedAt stay, so readers
      // can tell real changes from repeated reports.
      T probe = row;
      *probe.mutable_meta() = cur->meta();
      // The probe carries the stored meta, so only the rest of the record is compared. An
      // unchanged row yields no event either, though the command still raises the store's version.
      if (SameContent(probe, *cur)) return core::Ok();
      auto* meta = row.mutable_meta();
      *meta->mutable_created_at() = cur->meta().created_at();
      meta->mutable_version()->set_index(version);
      if (!meta->has_updated_at()) *meta->mutable_updated_at() = cur->meta().updated_at();
      // Kept as a copy because Put erases the row that cur points to.
      T old = *cur;
      table.Put(row, undo);
      reindex(&old, table.Get(row.id()));
      emit(row);
      return core::Ok();
    }
    case api::StoreAction::REMOVE: {
      // Only remove_id matters here; the record inside the action serves to select the table.
      const T* cur = table.Get(action.remove_id());
      if (cur == nullptr) {
        return Failure(Error(fmt::format("{} {} not found", kind, action.remove_id())).WithCode(code::kNotFound));
      }
      T old = *cur;
      // Done before the row is removed so that its undo step is logged first and runs last: the
      // row is back in the table by the time Reindex reads it.
      reindex(&old, nullptr);
      table.Remove(action.remove_id(), undo);
      // Watchers get the full row as it was last stored, since it can no longer be looked up.
      emit(old);
      return core::Ok();
    }
    default:
      return Failure(Invalid(fmt::format("unknown store action {}", static_cast<int>(action.kind()))));
  }
}

// The record type set in the action picks the table. An action without one is refused, which fails
// the whole command.
Status Store::Tables::ApplyAction(const api::StoreAction& action, UndoLog& undo, std::vector<Event>& events) {
  switch (action.target_case()) {
    case api::StoreAction::kConfig:
      return ApplyTo(configs, action, action.config(), undo, events);
    case api::StoreAction::kNode:
      return ApplyTo(nodes, action, action.node(), undo, events);
    case api::StoreAction::kService:
      return ApplyTo(services, action, action.service(), undo, events);
    case api::StoreAction::kTask:
      return ApplyTo(tasks, action, action.task(), undo, events);
    case api::StoreAction::kCluster:
      return ApplyTo(clusters, action, action.cluster(), undo, events);
    case api::StoreAction::TARGET_NOT_SET:
      break;
  }
  return Failure(Invalid("store action without a target"));
}

// Held by shared pointer, apart from the tables and under its own lock, so that Restore leaves
// subscriptions in place and a Subscription can outlive the store.
struct Store::Watchers {
  std::mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(const Event&)>>> fns;
};

Store::Store() : tables_(std::make_unique<Tables>()), watchers_(std::make_shared<Watchers>()) {}
// Defined here because destroying the tables needs their complete type.
Store::~Store() = default;

std::uint64_t Store::Version() const {
  std::shared_lock lock(mu_);
  return tables_->version;
}

std::optional<api::Config> Store::GetConfig(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto* c = tables_->configs.Get(id);
  return c ? std::optional(*c) : std::nullopt;
}

// Names and name prefixes widen the result, while ID prefixes and labels narrow it. With names
// {"db"}, prefixes {"web"} and a label, it returns "db" and everything starting with "web" that
// also carries the label. An empty filter returns all configs, and results come in ID order
// without duplicates.
std::vector<api::Config> Store::FindConfigs(const ConfigFilter& f) const {
  std::shared_lock lock(mu_);
  const auto& t = *tables_;
  // Candidate IDs: from the narrowest index the filter allows.
  std::set<std::string> ids;
  if (!f.names.empty() || !f.name_prefixes.empty()) {
    for (const auto& n : f.names) {
      if (auto it = t.configs.ByName().find(n); it != t.configs.ByName().end()) ids.insert(it->second);
    }
    for (const auto& p : f.name_prefixes) {
      // Names are sorted, so the matches sit side by side: for "web" the walk starts at the first
      // name not below "web" and stops at the first one without that prefix.
      for (auto it = t.configs.ByName().lower_bound(p); it != t.configs.ByName().end() && it->first.starts_with(p);
           ++it) {
        ids.insert(it->second);
      }
    }
  } else if (!f.labels.empty()) {
    // One label is enough to narrow the candidates; the loop below checks all of them, values
    // included.
    auto it = t.config_labels.find(f.labels.begin()->first);
    if (it != t.config_labels.end()) ids = it->second;
  } else {
    for (const auto& [id, _] : t.configs.Rows()) ids.insert(id);
  }

  std::vector<api::Config> out;
  for (const auto& id : ids) {
    const api::Config* c = t.configs.Get(id);
    if (c == nullptr) continue;
    if (!f.id_prefixes.empty() && std::none_of(f.id_prefixes.begin(), f.id_prefixes.end(),
                                               [&](const std::string& p) { return c->id().starts_with(p); })) {
      continue;
    }
    const auto& labels = c->spec().annotations().labels();
    bool match = std::all_of(f.labels.begin(), f.labels.end(), [&](const auto& kv) {
      auto l = labels.find(kv.first);
      // A filter label with an empty value asks only that the key is present.
      return l != labels.end() && (kv.second.empty() || l->second == kv.second);
    });
    if (match) out.push_back(*c);
  }
  return out;
}

std::optional<api::Node> Store::GetNode(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto* n = tables_->nodes.Get(id);
  return n ? std::optional(*n) : std::nullopt;
}

std::vector<api::Node> Store::ListNodes() const {
  std::shared_lock lock(mu_);
  return Values(tables_->nodes);
}

std::optional<api::Service> Store::GetService(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto* s = tables_->services.Get(id);
  return s ? std::optional(*s) : std::nullopt;
}

// No names means all services. Otherwise the result follows the order of the names given, leaves
// out unknown ones and repeats a service that is named twice.
std::vector<api::Service> Store::FindServices(const std::vector<std::string>& names) const {
  std::shared_lock lock(mu_);
  if (names.empty()) return Values(tables_->services);
  std::vector<api::Service> out;
  for (const auto& n : names) {
    if (const auto* s = tables_->services.FindByName(n)) out.push_back(*s);
  }
  return out;
}

std::optional<api::Task> Store::GetTask(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto* t = tables_->tasks.Get(id);
  return t ? std::optional(*t) : std::nullopt;
}

std::vector<api::Task> Store::ListTasks() const {
  std::shared_lock lock(mu_);
  return Values(tables_->tasks);
}

// Scans all tasks, as there is no index by service; the cost grows with the whole table, not with
// the matches.
std::vector<api::Task> Store::TasksByService(std::string_view service_id) const {
  std::shared_lock lock(mu_);
  std::vector<api::Task> out;
  for (const auto& [_, t] : tables_->tasks.Rows()) {
    if (t.service_id() == service_id) out.push_back(t);
  }
  return out;
}

std::vector<api::Task> Store::TasksByNode(std::string_view node_id) const {
  std::shared_lock lock(mu_);
  std::vector<api::Task> out;
  for (const auto& [_, t] : tables_->tasks.Rows()) {
    if (t.node_id() == node_id) out.push_back(t);
  }
  return out;
}

std::optional<api::Cluster> Store::GetCluster(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto* c = tables_->clusters.Get(id);
  return c ? std::optional(*c) : std::nullopt;
}

std::vector<api::Cluster> Store::ListClusters() const {
  std::shared_lock lock(mu_);
  return Values(tables_->clusters);
}

Status Store::Apply(const api::StoreCommand& command) {
  std::vector<Event> events;
  {
    std::unique_lock lock(mu_);
    UndoLog undo;
    // Raised before the actions run because they stamp their rows with it. The first command
    // therefore writes version 1, which leaves 0 free to mean "no check" in an update.
    ++tables_->version;
    for (const auto& action : command.actions()) {
      if (auto st = tables_->ApplyAction(action, undo, events); !st) {
        // Newest first: when two actions touched the same row, the last step to run restores what
        // was there before the command. The collected events are dropped with the return.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
        --tables_->version;
        return st;
      }
    }
  }
  // Copies the pointers so that callbacks run without either lock: one may read the store,
  // subscribe or unsubscribe. A callback removed meanwhile stays alive and may still be called
  // once more.
  std::vector<std::shared_ptr<std::function<void(const Event&)>>> fns;
  {
    std::lock_guard lock(watchers_->mu);
    for (const auto& [_, fn] : watchers_->fns) fns.push_back(fn);
  }
  // Runs on the thread that called Apply, in the order of the actions. The store may have moved on
  // by then, so the event's own row shows what this command wrote.
  for (const auto& e : events) {
    for (const auto& fn : fns) (*fn)(e);
  }
  return core::Ok();
}

// The shared lock is held throughout, so version and rows belong to the same moment. The indexes
// are left out, as they follow from the rows.
std::string Store::Snapshot() const {
  std::shared_lock lock(mu_);
  api::StoreSnapshot snap;
  snap.set_version(tables_->version);
  for (const auto& [_, v] : tables_->configs.Rows()) *snap.add_configs() = v;
  for (const auto& [_, v] : tables_->nodes.Rows()) *snap.add_nodes() = v;
  for (const auto& [_, v] : tables_->services.Rows()) *snap.add_services() = v;
  for (const auto& [_, v] : tables_->tasks.Rows()) *snap.add_tasks() = v;
  for (const auto& [_, v] : tables_->clusters.Rows()) *snap.add_clusters() = v;
  std::string out;
  snap.SerializeToString(&out);
  return out;
}

Status Store::Restore(std::string_view snapshot) {
  api::StoreSnapshot snap;
  if (!snap.ParseFromArray(snapshot.data(), static_cast<int>(snapshot.size()))) {
    return core::Failf("unable to restore store: malformed snapshot of {} bytes", snapshot.size());
  }
  // The new tables are built aside without the lock. A malformed snapshot leaves the current state
  // untouched, and readers see either the old tables or the new ones.
  auto fresh = std::make_unique<Tables>();
  fresh->version = snap.version();
  // Rows go in as they were saved, with their versions and times, and without the checks that
  // commands go through.
  for (auto& v : *snap.mutable_configs()) fresh->configs.Insert(std::move(v));
  for (auto& v : *snap.mutable_nodes()) fresh->nodes.Insert(std::move(v));
  for (auto& v : *snap.mutable_services()) fresh->services.Insert(std::move(v));
  for (auto& v : *snap.mutable_tasks()) fresh->tasks.Insert(std::move(v));
  for (auto& v : *snap.mutable_clusters()) fresh->clusters.Insert(std::move(v));
  fresh->Reindex();
  std::unique_lock lock(mu_);
  // Watchers get no events for a restore, so anything that follows the store through events has to
  // read it afresh afterwards.
  tables_ = std::move(fresh);
  return core::Ok();
}

Subscription Store::Watch(std::function<void(const Event&)> fn) const {
  std::lock_guard lock(watchers_->mu);
  // Numbers aren't reused, so cancelling an old subscription can't remove a newer one.
  std::uint64_t id = watchers_->next++;
  watchers_->fns[id] = std::make_shared<std::function<void(const Event&)>>(std::move(fn));
  // Holds the watcher list weakly: cancelling after the store is gone finds nothing to lock and
  // does nothing.
  return Subscription([w = std::weak_ptr<Watchers>(watchers_), id] {
    if (auto s = w.lock()) {
      std::lock_guard lock(s->mu);
      s->fns.erase(id);
    }
  });
}

namespace {
// Wraps one record in a command with a single action. Setting the record also sets the action's
// target, which is how ApplyAction finds the table.
template <typename T>
api::StoreCommand One(api::StoreAction::Kind kind, const T& row, std::uint64_t expected) {
  api::StoreCommand cmd;
  auto* a = cmd.add_actions();
  a->set_kind(kind);
  a->set_expected_version(expected);
  if constexpr (std::is_same_v<T, api::Config>) *a->mutable_config() = row;
  if constexpr (std::is_same_v<T, api::Node>) *a->mutable_node() = row;
  if constexpr (std::is_same_v<T, api::Service>) *a->mutable_service() = row;
  if constexpr (std::is_same_v<T, api::Task>) *a->mutable_task() = row;
  if constexpr (std::is_same_v<T, api::Cluster>) *a->mutable_cluster() = row;
  return cmd;
}
template <typename T>
api::StoreCommand Remove(std::string_view id) {
  // The empty record is there only to select the table; the row to remove is named by its ID.
  api::StoreCommand cmd = One(api::StoreAction::REMOVE, T{}, 0);
  cmd.mutable_actions(0)->set_remove_id(std::string(id));
  return cmd;
}
}  // namespace

// Creates pass 0 as the expected version, since there is no earlier row to compare with.
api::StoreCommand CreateCommand(const api::Config& c) { return One(api::StoreAction::CREATE, c, 0); }
api::StoreCommand CreateCommand(const api::Node& n) { return One(api::StoreAction::CREATE, n, 0); }
api::StoreCommand CreateCommand(const api::Service& s) { return One(api::StoreAction::CREATE, s, 0); }
api::StoreCommand CreateCommand(const api::Task& t) { return One(api::StoreAction::CREATE, t, 0); }
api::StoreCommand CreateCommand(const api::Cluster& c) { return One(api::StoreAction::CREATE, c, 0); }
// v is the version the caller last read, or 0 to write regardless. Configs have no such builder
// because ApplyTo refuses to update them.
api::StoreCommand UpdateCommand(const api::Node& n, std::uint64_t v) { return One(api::StoreAction::UPDATE, n, v); }
api::StoreCommand UpdateCommand(const api::Service& s, std::uint64_t v) { return One(api::StoreAction::UPDATE, s, v); }
api::StoreCommand UpdateCommand(const api::Task& t, std::uint64_t v) { return One(api::StoreAction::UPDATE, t, v); }
api::StoreCommand UpdateCommand(const api::Cluster& c, std::uint64_t v) { return One(api::StoreAction::UPDATE, c, v); }
// Removes carry no expected version: the row goes whatever its version, and a missing one makes
// the command fail as not found.
api::StoreCommand RemoveConfigCommand(std::string_view id) { return Remove<api::Config>(id); }
api::StoreCommand RemoveNodeCommand(std::string_view id) { return Remove<api::Node>(id); }
api::StoreCommand RemoveServiceCommand(std::string_view id) { return Remove<api::Service>(id); }
api::StoreCommand RemoveTaskCommand(std::string_view id) { return Remove<api::Task>(id); }

}  // namespace platform::orchestration::store
