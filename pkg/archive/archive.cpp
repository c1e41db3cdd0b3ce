/*
 * Reads and writes whole tar and zip archives in memory through libarchive. The two factory
 * functions at the end check the type and build a reader or a writer. The reader keeps the archive
 * bytes for its whole life, and its libarchive handle is a cursor that moves forward through the
 * entries. Each entry goes through Next for its header and then, if wanted, Content for its bytes.
 * The writer passes libarchive's output to the caller's string through a callback, and the archive
 * is complete only after Close.
 */
#include "pkg/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <vector>

namespace ombrix::archive {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

struct ReadHandle {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
// Freeing a write handle that is still open also closes it, which can flush bytes through OnWrite.
// The sink therefore has to be alive even when a writer is dropped without Close.
struct WriteHandle {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ReadPtr = std::unique_ptr<struct archive, ReadHandle>;
using WritePtr = std::unique_ptr<struct archive, WriteHandle>;

// libarchive returns null when the handle has no recorded error, and a std::string must not be
// built from null.
std::string Message(struct archive* a) {
  const char* m = archive_error_string(a);
  return m ? m : "unknown archive error";
}

// Reads entries in order over the bytes; the zip reader reopens the bytes to search from the
// start, since its ReadFile does not depend on what ReadNext consumed.
class LibReader final : public Reader {
 public:
  // libarchive recognises the format while opening, so damaged bytes can fail here. For zip that
  // fails Open at once; for tar the error is kept in failure_ and returned by the later reads, so
  // Open itself succeeds.
  static Result<std::unique_ptr<Reader>> Open(std::string data, bool zip) {
    auto r = std::unique_ptr<LibReader>(new LibReader(std::move(data), zip));
    auto handle = r->OpenHandle();
    if (!handle) {
      if (zip) return Failf("unable to create reader: {}", handle.error().What());
      r->failure_ = handle.error();
    } else {
      r->handle_ = std::move(*handle);
    }
    return std::unique_ptr<Reader>(std::move(r));
  }

  Status Close() override {
    handle_.reset();
    // Resetting the handle is not enough: a zip ReadFile opens its own handle from data_, so only
    // this flag stops it after Close.
    closed_ = true;
    return {};
  }

  Result<std::string> ReadFile(std::string_view name) override {
    if (closed_) return Failf("{} archive is not open", zip_ ? "zip" : "tar");
    if (zip_) {
      auto handle = OpenHandle();
      if (!handle) return Failure(handle.error());
      ReadPtr scan = std::move(*handle);
      while (true) {
        auto entry = Next(scan.get());
        if (!entry) return Failure(entry.error());
        if (!*entry) return Failure(Error(std::string(kFileDoesNotExist)));
        if (**entry == name) return Content(scan.get(), **entry, call::kReadFile);
      }
    }
    if (failure_) return Failure(*failure_);
    // This moves the same cursor as ReadNext. Entries passed over here are gone for later calls,
    // and a name that is missing or already passed runs the cursor to the end.
    while (true) {
      auto entry = Next(handle_.get());
      if (!entry) return Failure(entry.error());
      if (!*entry) return Failure(Error(std::string(kFileDoesNotExist)));
      if (**entry == name) return Content(handle_.get(), **entry, call::kReadFile);
    }
  }

  Result<std::pair<std::string, std::string>> ReadNext() override {
    if (closed_) return Failf("{} archive is not open", zip_ ? "zip" : "tar");
    if (failure_) return Failure(*failure_);
    auto entry = Next(handle_.get());
    if (!entry) return Failure(entry.error());
    if (!*entry) return Failure(Error(std::string(kEOF)));
    auto content = Content(handle_.get(), **entry, call::kReadNext);
    if (!content) return Failure(content.error());
    return std::pair{std::move(**entry), std::move(*content)};
  }

 private:
  LibReader(std::string data, bool zip) : data_(std::move(data)), zip_(zip) {}

  Result<ReadPtr> OpenHandle() const {
    ReadPtr a(archive_read_new());
    if (zip_) {
      archive_read_support_format_zip(a.get());
    } else {
      archive_read_support_format_tar(a.get());
    }
    // The handle reads straight from data_ without copying it, so data_ must neither change nor
    // move while a handle is open. The reader lives on the heap and is opened only once built,
    // which keeps the buffer in place.
    if (archive_read_open_memory(a.get(), data_.data(), data_.size()) != ARCHIVE_OK) {
      return Failf("{}", Message(a.get()));
    }
    return a;
  }

  // The next entry's name; none at the end.
  static Result<std::optional<std::string>> Next(struct archive* a) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return std::optional<std::string>();
    // ARCHIVE_WARN means the header had a minor problem but is still usable, so the entry is kept.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Failf("{}", Message(a));
    const char* name = archive_entry_pathname(entry);
    return std::optional<std::string>(name ? name : "");
  }

  enum class call { kReadNext, kReadFile };

  // The entry's whole content. A zip entry that cannot be decoded at all (its compression
  // method or its encryption is not supported) fails at the first read, for that entry only:
  // it could not be opened. Any other failure is one of reading it.
  Result<std::string> Content(struct archive* a, const std::string& name, call from) const {
    std::string out;
    // Content is collected until a read returns 0, without relying on the size in the header. An
    // entry of 150000 bytes arrives as 65536, 65536 and 18928.
    std::vector<char> buf(64 * 1024);
    bool first = true;
    while (true) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) {
        if (zip_ && first && n == ARCHIVE_FAILED)
          return Failf("unable to open compressed file {:?}: {}", name, Message(a));
        // A tar read by name puts the plain name first, while the other messages quote it further
        // in. The tests depend on both forms.
        if (!zip_ && from == call::kReadFile) return Failf("{}: unable to read compressed file: {}", name, Message(a));
        return Failf("unable to read compressed file {:?}: {}", name, Message(a));
      }
      if (n == 0) return out;
      first = false;
      out.append(buf.data(), static_cast<size_t>(n));
    }
  }

  std::string data_;
  bool zip_;
  bool closed_ = false;
  ReadPtr handle_;
  // Set only for a tar whose opening failed; handle_ is then null, so it must be checked before
  // Next.
  std::optional<Error> failure_;
};

class LibWriter final : public Writer {
 public:
  static Result<std::unique_ptr<Writer>> Open(std::string& sink, bool zip) {
    auto w = std::unique_ptr<LibWriter>(new LibWriter(sink, zip));
    struct archive* a = w->handle_.get();
    if (zip) {
      archive_write_set_format_zip(a);
      archive_write_set_options(a, "zip:compression=deflate");
    } else {
      archive_write_set_format_pax_restricted(a);
    }
    // Stops libarchive from padding the last block, so the sink gets only the bytes the format
    // itself needs.
    archive_write_set_bytes_in_last_block(a, 1);
    // The callback keeps the raw writer pointer, which stays valid because moving the unique_ptr
    // does not move the object.
    if (archive_write_open(a, w.get(), nullptr, &LibWriter::OnWrite, nullptr) != ARCHIVE_OK) {
      return Failf("{}", Message(a));
    }
    return std::unique_ptr<Writer>(std::move(w));
  }

  Status AddFile(std::string_view name, std::string_view content) override {
    struct archive* a = handle_.get();
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), std::string(name).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    // The size must be set before the header is written, since the tar header stores it ahead of
    // the content.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    if (!zip_) archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return Failf("{}", Message(a));
    // An empty file is complete with its header alone. For the others a short write counts as a
    // failure, because the entry would not match its declared size.
    if (!content.empty() &&
        archive_write_data(a, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
      return Failf("{}", Message(a));
    }
    return {};
  }

  Status Close() override {
    // Closing writes what ends the archive, such as the zip central directory; before that the
    // sink does not hold a readable archive.
    if (archive_write_close(handle_.get()) != ARCHIVE_OK) return Failf("{}", Message(handle_.get()));
    return {};
  }

 private:
  LibWriter(std::string& sink, bool zip) : sink_(sink), zip_(zip), handle_(archive_write_new()) {}

  static la_ssize_t OnWrite(struct archive*, void* self, const void* buf, size_t n) {
    static_cast<LibWriter*>(self)->sink_.append(static_cast<const char*>(buf), n);
    // Reporting all n bytes as taken tells libarchive that nothing is left to offer again.
    return static_cast<la_ssize_t>(n);
  }

  std::string& sink_;
  bool zip_;
  // Declared last so that it is destroyed first, while sink_ can still be used by a final flush.
  WritePtr handle_;
};

}  // namespace

Result<std::unique_ptr<Reader>> NewReader(std::string data, const Type& type) {
  if (type != "tar" && type != "zip") return Failf("unknown archive type {:?}", type);
  return LibReader::Open(std::move(data), type == "zip");
}

Result<std::unique_ptr<Writer>> NewWriter(std::string& sink, const Type& type) {
  if (type != "tar" && type != "zip") return Failf("unknown archive type {:?}", type);
  return LibWriter::Open(sink, type == "zip");
}

}  // namespace ombrix::archive
