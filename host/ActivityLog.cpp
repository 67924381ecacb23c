/*
 * Keeps time-stamped lines in a deque under one mutex and numbers each record as first_ plus its
 * row, so its number stays fixed while older records leave from the front. LogMessage formats and
 * cuts the line, stores it, trims by the line and byte caps, and then tells the sink outside the
 * lock. Readers lock per call, and LogViewChange turns two extents into the rows a view must drop
 * from its top.
 */
#include "host/ActivityLog.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

// Takes the character right after the hour conversion in the environment's LC_TIME time format.
// ':' is kept when there is no locale, when %T or %R comes first, or when another conversion
// follows the hour directly.
char LocaleTimeSeparator() {
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return ':';
    const std::string_view format = nl_langinfo_l(T_FMT, locale);
    char separator = ':';
    // The separator is whatever follows the hour field, as in "%H:%M:%S" or "%H.%M.%S".
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        size_t field = i + 1;
        // E and O modifiers sit between '%' and the letter, as in "%OH".
        if (format[field] == 'E' || format[field] == 'O') ++field;
        if (field >= format.size()) break;
        const char conversion = format[field];
        if (conversion == 'T' || conversion == 'R') break;  // both are "%H:%M..."
        if (conversion == 'H' || conversion == 'I' || conversion == 'k' || conversion == 'l') {
            if (field + 1 < format.size() && format[field + 1] != '%') separator = format[field + 1];
            break;
        }
        // Skips the letter, so "%%" is not read as the start of a field.
        i = field;
    }
    freelocale(locale);
    return separator;
}

// With shown {First 10, Count 5} and now {First 13, Count 8}, Removed is 3 and Count is 8. With
// now.First 100, Removed is capped at the 5 rows shown.
TLogViewChange LogViewChange(const TLogExtent& shown, const TLogExtent& now) {
    TLogViewChange change;
    if (now.First > shown.First)
        change.Removed = static_cast<size_t>(std::min<uint64_t>(now.First - shown.First, shown.Count));
    change.Count = now.Count;
    return change;
}

std::string FormatLogTime(const std::tm& time, char timeSeparator) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d%c%02d%c%02d", time.tm_year + 1900, time.tm_mon + 1,
                  time.tm_mday, time.tm_hour, timeSeparator, time.tm_min, timeSeparator, time.tm_sec);
    return text;
}

std::string CutLogLine(const std::string& line, size_t maxLength) {
    if (line.size() <= maxLength) return line;
    size_t cut = maxLength;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + " [cut: " + std::to_string(line.size()) + " bytes]";
}

namespace {
// The amount the byte cap counts: both texts plus a fixed overhead per record.
size_t RecordBytes(const TMyRecord& record) {
    return record.FLogTime.size() + record.FLogLine.size() + TActivityLog::kRecordOverhead;
}
}  // namespace

// A cap of 0 is raised to 1, so the newest record is always kept.
TActivityLog::TActivityLog(size_t maxLines, char timeSeparator)
    : maxLines_(std::max<size_t>(maxLines, 1)), timeSeparator_(timeSeparator) {}

void TActivityLog::SetMaxLines(size_t maxLines) {
    std::lock_guard lock(mutex_);
    maxLines_ = std::max<size_t>(maxLines, 1);
    TrimLocked();
}

size_t TActivityLog::MaxLines() const {
    std::lock_guard lock(mutex_);
    return maxLines_;
}

void TActivityLog::SetMaxBytes(size_t maxBytes) {
    std::lock_guard lock(mutex_);
    maxBytes_ = maxBytes;
    TrimLocked();
}

size_t TActivityLog::MaxBytes() const {
    std::lock_guard lock(mutex_);
    return maxBytes_;
}

size_t TActivityLog::Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void TActivityLog::LogMessage(const std::string& AMsg) {
    // Logging must never end a caller's work: a line that cannot be stored is lost, nothing else.
    try {
        // Any failure in formatting or storing loses only this line, and the sink is then not
        // told.
        std::lock_guard lock(mutex_);
        // The time is taken under the lock so the time column follows the order of the rows.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        LogRecords.push_back(
            TMyRecord{FormatLogTime(local, timeSeparator_), CutLogLine(AMsg, kMaxLineLength)});
        bytes_ += RecordBytes(LogRecords.back());
        TrimLocked();
    } catch (...) {
        return;
    }
    try {
        // The sink runs after the lock is released, so a sink that reads Extent on this thread
        // does not block on the store's own mutex. Its failures are swallowed.
        if (ILogCountSink* sink = sink_.load()) sink->LogCountChanged();
    } catch (...) {
    }
}

void TActivityLog::TrimLocked() {
    // Either cap, once passed, frees a tenth of itself in one step, so a view sees one removal
    // rather than one per line.
    size_t drop = 0;
    // With maxLines_ 100 and 101 records, drop is 101 - 90 = 11, which leaves 90.
    if (LogRecords.size() > maxLines_) drop = LogRecords.size() - (maxLines_ - maxLines_ / 10);
    size_t freed = 0;
    for (size_t i = 0; i < drop; ++i) freed += RecordBytes(LogRecords[i]);
    // Continues past the lines already chosen until the held bytes fall to 90% of the cap, but
    // always leaves the newest record.
    if (bytes_ > maxBytes_) {
        const size_t target = maxBytes_ - maxBytes_ / 10;
        while (drop + 1 < LogRecords.size() && bytes_ - freed > target)
            freed += RecordBytes(LogRecords[drop++]);
    }
    if (drop == 0) return;
    LogRecords.erase(LogRecords.begin(), LogRecords.begin() + static_cast<std::ptrdiff_t>(drop));
    bytes_ -= freed;
    // Advancing first_ keeps the sequence number of each remaining record unchanged.
    first_ += drop;
}

size_t TActivityLog::Count() const {
    std::lock_guard lock(mutex_);
    return LogRecords.size();
}

TLogExtent TActivityLog::Extent() const {
    std::lock_guard lock(mutex_);
    return TLogExtent{first_, LogRecords.size()};
}

std::optional<TMyRecord> TActivityLog::Record(size_t row) const {
    std::lock_guard lock(mutex_);
    if (row >= LogRecords.size()) return std::nullopt;
    return LogRecords[row];
}

std::optional<TMyRecord> TActivityLog::RecordBySequence(uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    // Numbers below first_ have left the store; numbers at or past first_ + size do not exist yet.
    if (sequence < first_ || sequence - first_ >= LogRecords.size()) return std::nullopt;
    return LogRecords[static_cast<size_t>(sequence - first_)];
}

std::vector<TMyRecord> TActivityLog::RecordsFrom(uint64_t& nextSequence) const {
    std::lock_guard lock(mutex_);
    const uint64_t end = first_ + LogRecords.size();
    // A caller that is behind skips the records already dropped, and nextSequence never moves
    // backwards.
    const uint64_t from = std::max(nextSequence, first_);
    std::vector<TMyRecord> records;
    if (from < end) {
        records.assign(LogRecords.begin() + static_cast<std::ptrdiff_t>(from - first_), LogRecords.end());
    }
    nextSequence = std::max(nextSequence, end);
    return records;
}

std::optional<std::string> TActivityLog::CopySelected(std::optional<size_t> selectedRow) const {
    if (!selectedRow) return std::nullopt;
    // Record takes the lock itself, so the row is read against the store as it is at that moment.
    std::optional<TMyRecord> record = Record(*selectedRow);
    if (!record) return std::nullopt;
    return record->FLogTime + " " + record->FLogLine;
}

std::string TActivityLog::CopyAll() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const TMyRecord& record : LogRecords) {
        text += record.FLogTime;
        text += ' ';
        text += record.FLogLine;
        text += "\r\n";
    }
    return text;
}

void TActivityLog::Clear() {
    std::lock_guard lock(mutex_);
    // Numbering continues after a clear, so a view comparing extents sees all its rows as removed.
    first_ += LogRecords.size();
    LogRecords.clear();
    bytes_ = 0;
}
