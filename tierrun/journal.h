// What a real run keeps so that it can be undone: the journal of every record
// it wrote (the mask before and after, the member's ID). Every byte of it is
// read and written through board/files. The history, the lines for the
// sysop, is board/historyline's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tierrun/locations.h"

namespace tier::run {

extern const char* const journal_path;  // "OTHERS\TIERRUN.JNL"

// The most runs a new run keeps in the journal beside its own: the last runs
// that wrote records, oldest dropped first.
constexpr size_t kept_runs = 8;

// What the journal holds of one run.
enum class RunState : uint32_t { running = 1, ended = 2, undone = 3 };

// How far an undo of the run got before it was stopped (a run not undone
// and not being undone: none).
enum class UndoStage : uint8_t {
  none = 0,
  under_way = 1,         // marked before its first record write; undone_at is when it began
  history_appended = 2,  // its history lines are in TIERRUN.HIS; only the mark "undone" is left
};

// One record a run wrote.
struct JournalEntry {
  uint32_t record = 0;
  uint16_t old_mask = 0;
  uint16_t new_mask = 0;
  bool grade_changed = false;      // the member's grade changed, not only the mask
  int kind = 1;                    // the member's kind as the run saw it: 1 wired, 2 wireless
  std::array<uint8_t, 9> id = {};  // the record's ID field as stored: length byte, then 8 bytes
};

// One run in the journal, as its header tells.
struct JournalRun {
  off_t offset = 0;  // of its header in the file
  RunState state = RunState::running;
  uint32_t entries = 0;   // records written
  uint32_t capacity = 0;  // room for entries in the file
  uint32_t changed = 0;   // of them, members whose grade changed
  std::time_t started = 0;
  std::time_t undone_at = 0;  // when its undo began, 0 until one did
  uint64_t nonce = 0;
  // The grades the run managed for a wired (kind 1) and a wireless (kind 2)
  // member, one bit each; both 0 in a section of a tierrun that did not keep them.
  std::array<uint16_t, 2> managed = {};
  UndoStage undo = UndoStage::none;
  // CRC-32s of the grade table and of the grade names the run decided by
  // (grade_files_digest); only in a section whose run kept them.
  bool keeps_digests = false;
  uint32_t table_digest = 0;
  uint32_t names_digest = 0;

  bool keeps_managed() const { return (managed[0] | managed[1]) != 0; }
  // An undo began and was stopped before it marked the run undone.
  bool undo_interrupted() const { return state != RunState::undone && undo != UndoStage::none; }
};

// The journal, OTHERS\TIERRUN.JNL: one section per run, oldest first, each a
// header and the entries of the records the run wrote. A run adds its section
// at its first record write and trims it to what it wrote at its end; a run
// that writes nothing leaves the file as it was.
//
// A run's section is mapped into memory and the entries of a batch of
// records are stored into it, in one guarded call, before any record of the
// batch is written, so that a run killed at any moment leaves every write it
// made in the journal; they reach the disk (one sync) before those records
// too, so that a power cut does not lose them either. The board's owner can
// cut, rewrite, replace or remove the file at any moment: before each store
// the run checks that its header and the last entry it stored are still the
// ones it wrote, at each sync that the name still leads to its file, and a
// cut file faults into an error, never a signal.
class JournalWriter {
 public:
  static constexpr size_t entry_bytes = 16;
  // The most entries that wait for a store: a batch of record writes.
  static constexpr uint32_t pending_room = 512;

  JournalWriter() = default;
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // The grades the run manages for a member of kind 1 and of kind 2, kept in
  // its header for the undo; requires: called before the first add.
  void set_managed(uint16_t wired, uint16_t wireless) { managed_ = {wired, wireless}; }
  // The digests of the grade table and the names the run decides by, kept
  // in its header so that an undo can tell whether they are still in place;
  // requires: called before the first add.
  void set_digests(uint32_t table, uint32_t names) {
    digests_ = {table, names};
    keeps_digests_ = true;
  }
  // Adds an entry before its record is written; the run's section is begun
  // at the first one (older runs beyond the kept ones dropped, never through
  // a link). The entry is stored into the mapping with the others waiting at
  // the next sync(), or here when pending_room of them wait; the record is
  // written only after a sync(). Error 55 at 150 when such a store finds the
  // journal no longer what this run wrote (the records of the entries
  // waiting must then not be written: they are dropped); others at 150.
  void add(const std::time_t& started, uint32_t record, const uint8_t* id_field, uint16_t old_mask,
           uint16_t new_mask, bool grade_changed, int member_kind = 1);
  // Stores the entries waiting and puts the entries added so far onto the
  // disk (the directory's entry of a new journal too), after check(): the
  // records they tell of may then be written. Nothing when no entry was
  // added since the last sync. Error 55 at 150 when the journal is no longer
  // this run's (the entries waiting dropped); others at 150.
  void sync();
  // Checks that the file still holds the room of the run's section and that
  // its name still leads to it (error 55 at 150 otherwise, with the number
  // of records written whose undo the file under the name lacks). A cut is
  // also found at the next store when it reaches the entries stored or the
  // pages being stored into; this call, made after output that may have
  // waited, finds one between.
  void check() const;
  // The entries from number `from` on (from 0) are no longer counted: their
  // records were not written. Never raises (a journal no longer the run's is
  // left as it is).
  void forget(uint32_t from) noexcept;
  // Tells that every record the entries tell of is on the disk, so that the
  // end may mark the run ended (a run that never gets there stays "running":
  // an undo then knows that its records need not all have reached the disk).
  void records_on_disk() { records_on_disk_ = entries(); }
  // Marks the run ended and trims its section to what it wrote, when the
  // journal is still the run's under its name. Never raises: a journal that
  // cannot be trimmed keeps its room, which the next run trims.
  void end() noexcept;

  // Entries added and not forgotten, stored or waiting for the next store.
  uint32_t entries() const { return entries_ + pending_count_; }
  // Bytes after the last whole run that were not a run's journal, dropped when the section began.
  uint64_t dropped_bytes() const { return dropped_; }
  // What the end found when the name no longer led to the run's file (a
  // check that found it first has raised it already): words for error 55 at
  // 150, empty otherwise.
  const std::string& lost_name() const { return lost_name_; }

 private:
  void begin(std::time_t started);
  // Stores the entries waiting into the mapping in one guarded call, after
  // finding the header and the last entry stored as this run left them;
  // error 55 at 150 otherwise (the entries waiting are then dropped: their
  // records must not be written).
  void store_pending();
  // Writes the header's state, count and room as expected_ holds them; false
  // when the write failed (the header then still counts its whole room).
  bool mark_header() noexcept;
  [[noreturn]] void refuse(const std::string& what) const;
  // The words for a name that no longer leads to the run's file; empty while it does.
  std::string name_lost_words() const;

  int fd_ = -1;
  std::string path_;              // of the file opened, for its errors
  unsigned char* map_ = nullptr;  // the mapped pages, from the page that holds the header
  size_t map_bytes_ = 0;
  unsigned char* header_ = nullptr;             // this run's header inside the mapping
  std::array<unsigned char, 64> expected_{};    // what header_ must hold
  std::array<unsigned char, 16> last_entry_{};  // what the last entry written must still hold
  off_t offset_ = 0;                            // of the header in the file
  std::array<uint16_t, 2> managed_{};
  std::array<uint32_t, 2> digests_{};  // the table's, the names'
  bool keeps_digests_ = false;
  // Entries 0..entries_-1 are in the mapping and counted by its header; of
  // them, 0..synced_-1 are on the disk (their records may be written), and
  // 0..records_on_disk_-1 have their records on the disk too. The next
  // pending_count_ wait in pending_, laid out as in the file, for the next
  // store (of them, pending_changed_ change a grade).
  uint32_t entries_ = 0;
  std::array<unsigned char, pending_room * entry_bytes> pending_{};
  uint32_t pending_count_ = 0;
  uint32_t pending_changed_ = 0;
  uint32_t synced_ = 0;
  uint32_t records_on_disk_ = 0;
  uint32_t changed_ = 0;
  bool directory_synced_ = false;
  mutable bool name_lost_said_ = false;  // a check raised the lost name already
  uint64_t dropped_ = 0;
  std::string lost_name_;
};

// The journal as the undo reads it: every whole run in it, oldest first.
// Nothing is mapped: the file is read piece by piece, so a cut file is a
// short read (an error), never a signal.
class JournalReader {
 public:
  JournalReader() = default;
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // Opens the journal (for marking runs undone when write is true): error 53
  // at 150 when there is none.
  void open(bool write);
  const std::vector<JournalRun>& runs() const { return runs_; }
  // The newest run that wrote records and is not undone (an undo of it may
  // have begun); nullptr when none.
  const JournalRun* last_not_undone() const;
  // The run's entries, in the order written. Error 55 at 150 when the file
  // no longer holds them all or one names no record.
  std::vector<JournalEntry> entries(const JournalRun& run) const;
  // The marks of an undo, each written only when the header is still the
  // run's as it was read (its start, count, room and nonce), so that a
  // journal changed meanwhile is never marked; error 55 at 150 otherwise,
  // others at 150. under_way (at when) comes before the undo's first record
  // write and is on the disk before it returns; history_appended after its
  // history lines; undone last.
  void mark_under_way(const JournalRun& run, std::time_t when) const;
  void mark_history_appended(const JournalRun& run) const;
  void mark_undone(const JournalRun& run) const;
  // Bytes after the last whole run that are not a run's journal.
  uint64_t damaged_bytes() const { return damaged_; }
  // True when those bytes are more than a run killed before its header was
  // whole leaves (zeros, no more than one section's room): the journal was
  // damaged after its last whole run.
  bool damaged() const { return damaged_ > 0 && !blank_tail_; }

 private:
  void rewrite_header(const JournalRun& run, void (*change)(unsigned char* header, std::time_t when),
                      std::time_t when, bool sync) const;

  int fd_ = -1;
  std::string path_;
  std::vector<JournalRun> runs_;
  uint64_t damaged_ = 0;
  bool blank_tail_ = true;
};

}  // namespace tier::run
