#pragma once
// A statement with a fixed text, how it may share a round trip with others,
// and its parameters in binary form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pg {

// A parameter's declared type; its value is the type's PostgreSQL OID.
// kInferred leaves the type to the server, from where the parameter stands.
enum class Type : unsigned int { kInferred = 0, kInt8 = 20, kText = 25, kInt8Array = 1016 };

// How a statement may share a round trip with others given during the same
// round of the loop:
//   kAlone:  it has a sync point of its own, its own implicit transaction.
//   kReads:  it only reads; reads share one sync point (one round trip for
//            all), and one that an earlier failure of its group kept from
//            running is sent again.
//   kCommit: a write that commits together with the others of its group,
//            in one transaction: no reply is given before the commit has
//            succeeded. When any of them fails, none of them is committed;
//            the failing one gets its error and the others are sent again,
//            each alone. For statements that take no row locks others may
//            hold (an insert of a new row), so that groups never wait on
//            each other.
enum class Sharing { kAlone, kReads, kCommit };

// A named statement is prepared once per connection (slot: which of the
// connection's prepared flags it owns); the unnamed one ("") is prepared
// anew before every execution, in the same round trip. `types` declares
// the first parameters' types (the server infers the rest); it points at
// storage that outlives the statement.
//
// A read by one key (Sharing::kReads, its only parameter the key as
// Type::kInt8) may have a gathered form: when several reads of the same
// statement are given on a loop during one round (or while the loop's
// reads in flight are answered), they go to the server as
// one execution of `gathered` (at most some hundreds of keys each), whose
// only parameter is their keys as one int8 array (Type::kInt8Array), each
// key once, and which returns the rows of all of them; `keyColumn` is the column of its
// rows that holds a row's key. Each read then gets the rows of its key, as
// its own statement would have returned them (the command tag excepted,
// which is the gathered one's). A read alone in its round runs its own
// statement; when the gathered one fails, its reads run again on their own
// statement (sharing a round trip, as reads do), each for its own outcome.
struct Statement {
  const char* name;
  const char* sql;
  std::span<const Type> types;
  size_t slot;
  Sharing sharing = Sharing::kAlone;
  const Statement* gathered = nullptr;
  int keyColumn = 0;
};

// Which named statements are prepared on one connection, by slot. Two
// statements given the same slot would take each other's place unseen: the
// first time both meet on a connection, that error in the program ends the
// process with a message naming them.
class PreparedSlots {
 public:
  bool Has(const Statement& st) const;
  void Set(const Statement& st, bool prepared);

 private:
  void checkOwner(const Statement& st) const;
  std::vector<const char*> names_;  // the statement prepared in each slot; nullptr for none
};

// Parameters in binary form, owned, since a statement may wait for its
// connection: each text goes with its length, so every byte reaches the
// server as it is. An integer goes as an 8-byte bigint: its parameter is
// declared Type::kInt8 (the server converts to a narrower column).
class Params {
 public:
  void Int8(int64_t n);
  void Text(std::string_view text);
  // A one-dimensional int8 array without NULLs, in the array's binary form.
  void Int8Array(std::span<const int64_t> values);

  // The integer that Int8 gave as parameter `i`; nullopt for a parameter
  // that is no 8-byte binary value.
  std::optional<int64_t> Int8At(int i) const;

  int count() const { return static_cast<int>(values_.size()); }
  // The bytes of every value together.
  size_t Bytes() const;
  // Pointers into this object, valid while it is neither changed nor moved.
  std::vector<const char*> pointers() const;
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<std::string> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

}  // namespace pg
