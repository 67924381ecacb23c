#pragma once
// The activity log: an in-memory list of time-stamped lines that any thread may append to and that
// the log's view reads. Appending never waits for the thread that shows the log: it only announces
// that the count may have changed, through a sink the view supplies.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct TMyRecord {
    std::string FLogTime;  // local date and time of the append, formatted
    std::string FLogLine;  // the message exactly as given
};

// Told after every append that the number of records may have changed. The notification carries no
// data: whoever shows the log reads Extent() when it handles it, so bursts and late updates still end
// consistent with the store. Called on the appending thread after the store's lock is released;
// implementations must not wait for the thread that shows the log (post, don't send).
class ILogCountSink {
  public:
    virtual ~ILogCountSink() = default;
    virtual void LogCountChanged() = 0;
};

// Which records the store holds: every record gets the next sequence number when appended; row 0 is
// the record numbered First. Records leave the store only from the front (Clear, or the size cap), so
// a view that remembers the Extent it shows can tell how many of its rows went away.
// A line as the store keeps it: whole up to `maxLength` bytes; longer ones cut at a UTF-8 character
// boundary and marked with " [cut: N bytes]".
std::string CutLogLine(const std::string& line, size_t maxLength);

struct TLogExtent {
    uint64_t First = 0;
    size_t Count = 0;
};

// How a view that shows `shown` catches up with the store at `now`: first the top `Removed` rows go
// (dropped by the cap or by Clear), then the view's row count becomes `Count`. A view addresses its
// row r as the record numbered shown.First + r (RecordBySequence), so rows that left the store
// between two updates read as gone instead of as another record.
struct TLogViewChange {
    size_t Removed = 0;
    size_t Count = 0;
};
TLogViewChange LogViewChange(const TLogExtent& shown, const TLogExtent& now);

// The time separator of the user's regional settings (LC_TIME), ':' when it cannot be told.
char LocaleTimeSeparator();
// "yyyy-mm-dd hh:nn:ss" with each ':' of the pattern replaced by `timeSeparator`.
std::string FormatLogTime(const std::tm& time, char timeSeparator);

class TActivityLog {
  public:
    static constexpr size_t kDefaultMaxLines = 100000;
    // The store's memory is capped as well as its line count: one request line can be 48 KiB after
    // decoding, and a client can send lines for as long as it likes.
    static constexpr size_t kDefaultMaxBytes = 32u << 20;
    // A line longer than this many bytes is stored cut to it (at a character boundary) and followed
    // by the marker " [cut: N bytes]", N being the length of the whole line.
    static constexpr size_t kMaxLineLength = 4096;
    // What a record costs besides its two texts, for the byte cap.
    static constexpr size_t kRecordOverhead = sizeof(TMyRecord);

    explicit TActivityLog(size_t maxLines = kDefaultMaxLines, char timeSeparator = LocaleTimeSeparator());
    TActivityLog(const TActivityLog&) = delete;
    TActivityLog& operator=(const TActivityLog&) = delete;

    // Set before other threads log; nullptr for none.
    void SetSink(ILogCountSink* sink) { sink_.store(sink); }
    // At most this many records are kept (at least 1). When an append passes the cap, the oldest
    // tenth of the cap is dropped in one step, so a view sees one removal rather than one per line.
    void SetMaxLines(size_t maxLines);
    size_t MaxLines() const;
    // At most about this many bytes are held (texts and per-record overhead; at least one record is
    // kept). Past it the oldest records are dropped until a tenth of the cap is free again.
    void SetMaxBytes(size_t maxBytes);
    size_t MaxBytes() const;
    // Bytes the store holds now, counted as for the cap.
    size_t Bytes() const;

    // Any thread; never fails visibly and never waits for the view.
    void LogMessage(const std::string& AMsg);

    size_t Count() const;
    TLogExtent Extent() const;
    // The record of row `row`, or nothing when the store has no such row (any more).
    std::optional<TMyRecord> Record(size_t row) const;
    // The record numbered `sequence`, or nothing when it has left the store or does not exist yet.
    std::optional<TMyRecord> RecordBySequence(uint64_t sequence) const;
    // The records numbered `nextSequence` and later (those still held), oldest first; advances
    // `nextSequence` past the last one returned.
    std::vector<TMyRecord> RecordsFrom(uint64_t& nextSequence) const;

    // Text for the clipboard: time, one blank and the line, no line break; nothing when no row is
    // selected or the row is gone.
    std::optional<std::string> CopySelected(std::optional<size_t> selectedRow) const;
    // Every record as time, blank, line and CR LF, oldest first; empty for an empty store.
    std::string CopyAll() const;
    // Empties the store. The caller (the view's thread) sets the view's count to 0 in the same step.
    void Clear();

  private:
    void TrimLocked();

    mutable std::mutex mutex_;
    std::deque<TMyRecord> LogRecords;
    uint64_t first_ = 0;
    size_t bytes_ = 0;
    size_t maxLines_;
    size_t maxBytes_ = kDefaultMaxBytes;
    const char timeSeparator_;
    std::atomic<ILogCountSink*> sink_{nullptr};
};
