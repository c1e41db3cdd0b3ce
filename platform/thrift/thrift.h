// Thrift encoding in the compact and the binary protocol: a writer for span exporters and a
// generic reader that decodes any message into a tree of values (tests, debugging).
//
//   thrift::Writer w(thrift::Protocol::kCompact);
//   w.MessageBegin("emitBatch", thrift::MessageType::kOneway, 1);
//   w.FieldStructBegin(1); w.FieldString(1, "svc"); w.StructEnd();
//   w.StructEnd();
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::thrift {

enum class Protocol {
  kCompact,  // TCompactProtocol
  kBinary,   // TBinaryProtocol (strict)
};

// Thrift's own type identifiers (binary-protocol numbering).
enum class Type : uint8_t {
  kStop = 0,
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15,
};

enum class MessageType : uint8_t { kCall = 1, kReply = 2, kException = 3, kOneway = 4 };

class Writer {
 public:
  explicit Writer(Protocol p) : p_(p) { last_.push_back(0); }

  void MessageBegin(std::string_view name, MessageType type, int32_t seqid);

  void FieldBool(int16_t id, bool v);
  void FieldI32(int16_t id, int32_t v);
  void FieldI64(int16_t id, int64_t v);
  void FieldDouble(int16_t id, double v);
  void FieldString(int16_t id, std::string_view v);
  // Begins a struct-valued field; end it with StructEnd.
  void FieldStructBegin(int16_t id);
  // Begins a list-valued field; write `size` elements next.
  void FieldListBegin(int16_t id, Type elem, size_t size);
  // A struct element of a list; end it with StructEnd.
  void ElementStructBegin();
  // Writes the stop byte of the current struct (also of the message's argument struct).
  void StructEnd();

  const std::string& Bytes() const { return out_; }

 private:
  void FieldHeader(int16_t id, Type t);
  // A compact field header: the id as a delta from the struct's last one where it fits.
  void CompactFieldHeader(int16_t id, uint8_t code);
  void Varint(uint64_t v);
  void BigEndian(uint64_t v, int bytes);
  void I16Raw(int16_t v);
  void I32Raw(int32_t v);
  void I64Raw(int64_t v);
  void ListHeader(Type elem, size_t size);

  Protocol p_;
  std::string out_;
  std::vector<int16_t> last_;  // the last field id of each open struct (compact deltas)
};

struct Value {
  Type type = Type::kStop;
  int64_t i = 0;  // byte, i16, i32, i64
  double d = 0;
  bool b = false;
  std::string s;
  std::vector<Value> list;          // list and set elements
  std::map<int16_t, Value> fields;  // struct fields

  const Value* Field(int16_t id) const {
    auto it = fields.find(id);
    return it == fields.end() ? nullptr : &it->second;
  }
};

struct Message {
  std::string name;
  MessageType type = MessageType::kCall;
  int32_t seqid = 0;
  Value args;  // the argument struct
};

core::Result<Message> ReadMessage(Protocol p, std::string_view data);
core::Result<Value> ReadStruct(Protocol p, std::string_view data);

}  // namespace platform::thrift
