// Operations every control API message has beyond what the protocol-buffer runtime gives
// (encoding, decoding, merging, sizing, schema lookup): equality, and two printable forms under
// the record members' names (`ID`, `ArchiveType`, `SANs`, ...).
//
//   omctl::String(&req);     // &RestoreRequest{ArchiveType:tar,Archive:[],Force:true,}
//   omctl::GoString(&req);   // &omctl.RestoreRequest{ArchiveType: "tar", ...}
//   omctl::Equal(&a, &b);
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace ombrix::omctl {

// The record member that a field of a control API message is shown as.
std::string MemberName(const google::protobuf::FieldDescriptor& field);

// "nil" for an absent message; otherwise "&", the message name and every field in field order
// as Member:value, each followed by a comma, between braces.
std::string String(const google::protobuf::Message* m);
// A constructor-like rendering for debugging: "&omctl.Name{" then "Member: literal,\n" per field
// (nested messages only when set), then "}".
std::string GoString(const google::protobuf::Message* m);

// True for two absent messages, or two messages of the same type with equal fields (an empty
// text or byte string equals an unset one; a present nested message differs from an absent one).
bool Equal(const google::protobuf::Message* a, const google::protobuf::Message* b);

}  // namespace ombrix::omctl
