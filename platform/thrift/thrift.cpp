/*
 * Writes Thrift messages as bytes and reads such bytes back into a tree of values, in the compact
 * or the binary protocol. Writer appends to out_ as it is called, so callers must follow wire
 * order: message header, fields, list size before elements, and a StructEnd for each struct. Its
 * last_ stack holds one previous field id per open struct, which compact headers need for their
 * deltas. Reader does the reverse with one advancing position: Struct and Read call each other for
 * nested data, and the first error is passed up and ends the read. The bytes do not name their
 * protocol to the reader; the caller must pass the right one.
 */
#include "platform/thrift/thrift.h"

#include <bit>
#include <cstring>
#include <iterator>

namespace platform::thrift {

namespace {

// The type of each of the compact protocol's type codes: 1 and 2 are a true and a false bool (a
// bool field carries its value in its type code), 0 is none. One table both ways.
constexpr Type kCompactTypes[] = {Type::kStop, Type::kBool, Type::kBool,   Type::kByte,   Type::kI16,
                                  Type::kI32,  Type::kI64,  Type::kDouble, Type::kString, Type::kList,
                                  Type::kSet,  Type::kMap,  Type::kStruct};

// The search starts at 1 and takes the first match, so a bool maps to code 1, which list headers
// use as the element type. A type without a code gives 0.
uint8_t CompactType(Type t) {
  for (uint8_t code = 1; code < std::size(kCompactTypes); ++code) {
    if (kCompactTypes[code] == t) return code;
  }
  return 0;
}

// Codes past the table become kStop, which Read then rejects as unsupported.
Type FromCompact(uint8_t c) { return c < std::size(kCompactTypes) ? kCompactTypes[c] : Type::kStop; }

// Moves the sign into the lowest bit so that small negative numbers stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3. The right shift of v yields all ones for a negative number and zero
// otherwise.
uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

}  // namespace

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: 300
// becomes AC 02. Zero still writes one byte.
void Writer::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_ += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out_ += static_cast<char>(v);
}

// Starts at the highest byte's shift and goes down to 0: with 4 bytes, 8080 (0x1F90) is written as
// 00 00 1F 90.
void Writer::BigEndian(uint64_t v, int bytes) {
  for (int s = 8 * (bytes - 1); s >= 0; s -= 8) out_ += static_cast<char>((v >> s) & 0xFF);
}

void Writer::I16Raw(int16_t v) { BigEndian(static_cast<uint16_t>(v), 2); }
void Writer::I32Raw(int32_t v) { BigEndian(static_cast<uint32_t>(v), 4); }
void Writer::I64Raw(int64_t v) { BigEndian(static_cast<uint64_t>(v), 8); }

// The two protocols order the parts differently: compact puts the sequence id before the name,
// binary after it. No field header follows, because the argument struct starts right away at the
// outermost last_ entry.
void Writer::MessageBegin(std::string_view name, MessageType type, int32_t seqid) {
  if (p_ == Protocol::kCompact) {
    out_ += static_cast<char>(0x82);
    out_ += static_cast<char>((static_cast<uint8_t>(type) << 5) | 1);
    Varint(static_cast<uint32_t>(seqid));
    Varint(name.size());
    out_ += name;
  } else {
    // The high half marks the strict binary format and the low byte is the message type, so a call
    // starts with 80 01 00 01.
    I32Raw(static_cast<int32_t>(0x80010000u | static_cast<uint8_t>(type)));
    I32Raw(static_cast<int32_t>(name.size()));
    out_ += name;
    I32Raw(seqid);
  }
}

void Writer::FieldHeader(int16_t id, Type t) {
  if (p_ == Protocol::kBinary) {
    out_ += static_cast<char>(t);
    I16Raw(id);
    return;
  }
  CompactFieldHeader(id, CompactType(t));
}

void Writer::CompactFieldHeader(int16_t id, uint8_t code) {
  int16_t delta = static_cast<int16_t>(id - last_.back());
  // The delta shares a byte with the type code, so only 1 to 15 fit; 0 in the upper half announces
  // that the full id follows. After field 1, an i32 field 3 has delta 2 and code 5, giving 0x25.
  // Ids that repeat, go backwards or jump further take the long form.
  if (delta > 0 && delta <= 15) {
    out_ += static_cast<char>((delta << 4) | code);
  } else {
    out_ += static_cast<char>(code);
    Varint(ZigZag(id));
  }
  // Both forms update the last id, as the reader does; otherwise the following deltas would decode
  // to wrong ids.
  last_.back() = id;
}

void Writer::FieldBool(int16_t id, bool v) {
  if (p_ == Protocol::kBinary) {
    FieldHeader(id, Type::kBool);
    out_ += static_cast<char>(v ? 1 : 0);
    return;
  }
  // The compact protocol carries a bool field's value in its type code.
  CompactFieldHeader(id, v ? 1 : 2);
}

void Writer::FieldI32(int16_t id, int32_t v) {
  FieldHeader(id, Type::kI32);
  if (p_ == Protocol::kCompact) {
    Varint(ZigZag(v));
  } else {
    I32Raw(v);
  }
}

void Writer::FieldI64(int16_t id, int64_t v) {
  FieldHeader(id, Type::kI64);
  if (p_ == Protocol::kCompact) {
    Varint(ZigZag(v));
  } else {
    I64Raw(v);
  }
}

void Writer::FieldDouble(int16_t id, double v) {
  FieldHeader(id, Type::kDouble);
  // The bit pattern is copied unchanged, so NaN payloads and negative zero survive; only the byte
  // order differs between the protocols.
  uint64_t bits = std::bit_cast<uint64_t>(v);
  if (p_ == Protocol::kCompact) {
    for (int s = 0; s < 64; s += 8) out_ += static_cast<char>((bits >> s) & 0xFF);  // little-endian
  } else {
    I64Raw(static_cast<int64_t>(bits));
  }
}

void Writer::FieldString(int16_t id, std::string_view v) {
  FieldHeader(id, Type::kString);
  if (p_ == Protocol::kCompact) {
    Varint(v.size());
  } else {
    I32Raw(static_cast<int32_t>(v.size()));
  }
  out_ += v;
}

void Writer::FieldStructBegin(int16_t id) {
  FieldHeader(id, Type::kStruct);
  // Pushed after the header, because the header's delta belongs to the enclosing struct while the
  // new struct counts its ids from 0 again.
  last_.push_back(0);
}

void Writer::ListHeader(Type elem, size_t size) {
  if (p_ == Protocol::kCompact) {
    // The value 15 in the upper half means that the size follows as a varint, so 15 itself needs
    // the long form. Three strings give 0x38; twenty i32 values give F5 14.
    if (size < 15) {
      out_ += static_cast<char>((size << 4) | CompactType(elem));
    } else {
      out_ += static_cast<char>(0xF0 | CompactType(elem));
      Varint(size);
    }
  } else {
    out_ += static_cast<char>(elem);
    I32Raw(static_cast<int32_t>(size));
  }
}

void Writer::FieldListBegin(int16_t id, Type elem, size_t size) {
  FieldHeader(id, Type::kList);
  ListHeader(elem, size);
}

// List elements carry no field header, so only a new id counter is needed.
void Writer::ElementStructBegin() { last_.push_back(0); }

void Writer::StructEnd() {
  out_ += '\0';
  // The bottom entry belongs to the message's argument struct and stays, so last_.back() is valid
  // on every later call.
  if (last_.size() > 1) last_.pop_back();
}

namespace {

// A cursor over bytes it does not own: the data must outlive the Reader, while the values it
// returns hold their own copies of names and strings.
class Reader {
 public:
  Reader(Protocol p, std::string_view d) : p_(p), d_(d) {}

  core::Result<Message> ReadMessage() {
    Message m;
    if (p_ == Protocol::kCompact) {
      auto id = Byte();
      auto vt = Byte();
      if (!id || !vt || *id != 0x82) return core::Failf("thrift: bad compact message header");
      m.type = static_cast<MessageType>(*vt >> 5);
      auto seq = Varint();
      auto len = Varint();
      if (!seq || !len) return core::Failf("thrift: truncated message");
      m.seqid = static_cast<int32_t>(*seq);
      auto name = Raw(*len);
      if (!name) return core::Failure(name.error());
      m.name = std::string(*name);
    } else {
      auto v = I32();
      // The mask leaves out the low half, where the message type sits.
      if (!v || (static_cast<uint32_t>(*v) & 0xFFFF0000u) != 0x80010000u)
        return core::Failf("thrift: bad binary message header");
      m.type = static_cast<MessageType>(*v & 0xFF);
      auto len = I32();
      if (!len) return core::Failure(len.error());
      // A negative length turns into a huge size_t, which Raw rejects because fewer bytes remain.
      auto name = Raw(static_cast<size_t>(*len));
      if (!name) return core::Failure(name.error());
      m.name = std::string(*name);
      auto seq = I32();
      if (!seq) return core::Failure(seq.error());
      m.seqid = *seq;
    }
    auto args = Struct();
    if (!args) return core::Failure(args.error());
    m.args = std::move(*args);
    return m;
  }

  core::Result<Value> Struct() {
    Value v;
    v.type = Type::kStruct;
    // The counterpart of the writer's last_ stack: each nested struct is a recursive call with its
    // own counter starting at 0.
    int16_t last = 0;
    for (;;) {
      auto h = Byte();
      if (!h) return core::Failure(h.error());
      // A zero byte ends the struct in both protocols.
      if (*h == 0) return v;
      Type t;
      int16_t id;
      std::optional<bool> compactBool;
      if (p_ == Protocol::kCompact) {
        uint8_t ct = *h & 0x0F;
        t = FromCompact(ct);
        // A compact bool field has no value byte; code 1 means true and 2 false. The value must be
        // taken from the header here, since calling Read would consume the next field's first
        // byte.
        if (t == Type::kBool) compactBool = ct == 1;
        uint8_t delta = *h >> 4;
        if (delta != 0) {
          id = static_cast<int16_t>(last + delta);
        } else {
          auto z = Varint();
          if (!z) return core::Failure(z.error());
          id = static_cast<int16_t>(UnZigZag(*z));
        }
        last = id;
      } else {
        t = static_cast<Type>(*h);
        auto i = I16();
        if (!i) return core::Failure(i.error());
        id = *i;
      }
      if (compactBool) {
        Value b;
        b.type = Type::kBool;
        b.b = *compactBool;
        // If an id occurs twice, the later value replaces the earlier one.
        v.fields[id] = std::move(b);
        continue;
      }
      auto f = Read(t);
      if (!f) return core::Failure(f.error());
      v.fields[id] = std::move(*f);
    }
  }

 private:
  // Reads one value without a header, for struct fields and list elements alike. The caller has
  // already converted compact codes to Type, so the switch covers both protocols.
  core::Result<Value> Read(Type t) {
    Value v;
    v.type = t;
    switch (t) {
      case Type::kBool: {
        auto b = Byte();
        if (!b) return core::Failure(b.error());
        // Only bool list elements get here in the compact protocol, where the byte uses the codes
        // of field headers: 1 is true and 2 is false.
        v.b = p_ == Protocol::kCompact ? *b == 1 : *b != 0;
        return v;
      }
      case Type::kByte: {
        auto b = Byte();
        if (!b) return core::Failure(b.error());
        // Going through int8_t restores the sign: 0xFF reads as -1.
        v.i = static_cast<int8_t>(*b);
        return v;
      }
      case Type::kI16:
      case Type::kI32:
      case Type::kI64: {
        if (p_ == Protocol::kCompact) {
          auto z = Varint();
          if (!z) return core::Failure(z.error());
          v.i = UnZigZag(*z);
        } else if (t == Type::kI16) {
          auto x = I16();
          if (!x) return core::Failure(x.error());
          v.i = *x;
        } else if (t == Type::kI32) {
          auto x = I32();
          if (!x) return core::Failure(x.error());
          v.i = *x;
        } else {
          auto x = I64();
          if (!x) return core::Failure(x.error());
          v.i = *x;
        }
        return v;
      }
      case Type::kDouble: {
        auto raw = Raw(8);
        if (!raw) return core::Failure(raw.error());
        uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) {
          uint64_t byte = static_cast<unsigned char>((*raw)[k]);
          // Byte k lands at bit 8k for little-endian data and at 56 - 8k for big-endian data, so k
          // = 0 is the lowest byte in one case and the highest in the other.
          bits |= p_ == Protocol::kCompact ? byte << (8 * k) : byte << (56 - 8 * k);
        }
        v.d = std::bit_cast<double>(bits);
        return v;
      }
      case Type::kString: {
        size_t len = 0;
        if (p_ == Protocol::kCompact) {
          auto l = Varint();
          if (!l) return core::Failure(l.error());
          len = *l;
        } else {
          auto l = I32();
          if (!l) return core::Failure(l.error());
          len = static_cast<size_t>(*l);
        }
        auto raw = Raw(len);
        if (!raw) return core::Failure(raw.error());
        v.s = std::string(*raw);
        return v;
      }
      case Type::kStruct:
        return Struct();
      case Type::kList:
      case Type::kSet: {
        Type elem;
        size_t size = 0;
        if (p_ == Protocol::kCompact) {
          auto h = Byte();
          if (!h) return core::Failure(h.error());
          elem = FromCompact(*h & 0x0F);
          size = *h >> 4;
          if (size == 15) {
            auto s = Varint();
            if (!s) return core::Failure(s.error());
            size = *s;
          }
        } else {
          auto e = Byte();
          auto s = I32();
          if (!e || !s) return core::Failf("thrift: truncated list");
          elem = static_cast<Type>(*e);
          size = static_cast<size_t>(*s);
        }
        // Storage grows with the elements actually read instead of being reserved from the
        // declared size. An oversized count therefore ends with an error once the data runs out,
        // as each element takes at least one byte.
        for (size_t k = 0; k < size; ++k) {
          auto e = Read(elem);
          if (!e) return core::Failure(e.error());
          v.list.push_back(std::move(*e));
        }
        return v;
      }
      // Maps end up here, as do kStop and unknown type numbers; without knowing a value's length
      // the reader cannot skip it, so the whole read fails.
      default:
        return core::Failf("thrift: unsupported type {}", static_cast<int>(t));
    }
  }

  core::Result<uint8_t> Byte() {
    if (pos_ >= d_.size()) return core::Failf("thrift: unexpected end of data");
    return static_cast<uint8_t>(d_[pos_++]);
  }
  core::Result<std::string_view> Raw(size_t n) {
    // Subtracting from the size avoids the overflow that pos_ + n could have for a huge n. The
    // difference cannot wrap, because pos_ never passes the end.
    if (d_.size() - pos_ < n) return core::Failf("thrift: unexpected end of data");
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  core::Result<uint64_t> Varint() {
    uint64_t v = 0;
    // Shifts run from 0 to 63, so at most ten bytes are accepted; if the tenth still has its top
    // bit set, the read fails.
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = Byte();
      if (!b) return core::Failure(b.error());
      v |= static_cast<uint64_t>(*b & 0x7F) << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return core::Failf("thrift: varint too long");
  }
  // The next sizeof(Int) bytes as a big-endian number (the binary protocol's integers).
  template <typename Int>
  core::Result<Int> BigEndian() {
    auto r = Raw(sizeof(Int));
    if (!r) return core::Failure(r.error());
    uint64_t v = 0;
    // The cast to uint8_t prevents a negative char from filling the upper bits with ones.
    for (char c : *r) v = (v << 8) | static_cast<uint8_t>(c);
    return static_cast<Int>(v);
  }
  core::Result<int16_t> I16() { return BigEndian<int16_t>(); }
  core::Result<int32_t> I32() { return BigEndian<int32_t>(); }
  core::Result<int64_t> I64() { return BigEndian<int64_t>(); }

  Protocol p_;
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

core::Result<Message> ReadMessage(Protocol p, std::string_view data) { return Reader(p, data).ReadMessage(); }
// Expects the data to start at the first field header, with no message header, and stops at the
// struct's own stop byte.
core::Result<Value> ReadStruct(Protocol p, std::string_view data) { return Reader(p, data).Struct(); }

}  // namespace platform::thrift
