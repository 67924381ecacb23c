/*
 * A two-column table model over the activity log store. shown_ holds the sequence number of the
 * first row the view knows and the row count, and a view row maps to sequence First + row. The log
 * calls LogCountChanged from any thread; off the model's thread this queues at most one
 * UpdateCount at a time. UpdateCount brings shown_ in line with the store's extent using the
 * begin/end row calls. Detach stops all further updates.
 */
#include "host/gui/LogModel.h"

#include <QMetaObject>
#include <limits>

// Starts at the store's first line; UpdateCount then adds rows for the lines already stored.
TLogModel::TLogModel(TActivityLog& log, QObject* parent) : QAbstractTableModel(parent), log_(log) {
    shown_.First = log_.Extent().First;
    UpdateCount();
}

TLogModel::~TLogModel() = default;

int TLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.Count);
}

int TLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

std::optional<TMyRecord> TLogModel::ListView1Data(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= shown_.Count) return std::nullopt;
    // The record may have left the store, in which case the lookup's empty result passes through
    // and data() shows nothing.
    return log_.RecordBySequence(shown_.First + static_cast<uint64_t>(row));
}

std::optional<size_t> TLogModel::StoreRow(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= shown_.Count) return std::nullopt;
    // For example, shown_.First = 100 and row 5 give sequence 105. If the store now starts at 103
    // with 10 lines, this gives store index 2; if it starts at 106, it gives nothing.
    const uint64_t sequence = shown_.First + static_cast<uint64_t>(row);
    const TLogExtent now = log_.Extent();
    if (sequence < now.First || sequence >= now.First + now.Count) return std::nullopt;
    return static_cast<size_t>(sequence - now.First);
}

QVariant TLogModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    const std::optional<TMyRecord> record = ListView1Data(index.row());
    if (!record) return {};
    // The time column shows FLogTime; any other column shows the line text.
    const std::string& text = index.column() == kTimeColumn ? record->FLogTime : record->FLogLine;
    return QString::fromStdString(text);
}

QVariant TLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    return section == kTimeColumn ? QStringLiteral("Datetime") : QStringLiteral("Log");
}

void TLogModel::LogCountChanged() {
    if (detached_.load()) return;
    if (std::this_thread::get_id() == ownThread_) {
        UpdateCount();
        return;
    }
    // One update in flight at a time: a burst of lines costs one event, and the update reads the
    // store's length when it runs, so nothing is missed.
    if (updatePending_.exchange(true)) return;
    QMetaObject::invokeMethod(this, &TLogModel::UpdateCount, Qt::QueuedConnection);
}

void TLogModel::UpdateCount() {
    // Cleared first, so a line logged while this runs queues another update.
    updatePending_.store(false);
    if (detached_.load()) return;
    const TLogExtent now = log_.Extent();
    const TLogViewChange change = LogViewChange(shown_, now);
    // A view row count is an int; a store past that shows its first rows only.
    constexpr size_t kMaxRows = static_cast<size_t>(std::numeric_limits<int>::max());
    if (change.Removed > 0) {
        // For example, with 5 rows shown and 3 reported removed, rows 0 to 2 go and 2 rows remain.
        // The removal is capped at the shown count.
        const size_t removed = std::min(change.Removed, shown_.Count);
        beginRemoveRows({}, 0, static_cast<int>(removed) - 1);
        shown_.First += change.Removed;
        shown_.Count -= removed;
        endRemoveRows();
    }
    // Aligned with the store even when nothing was removed, so that row-to-sequence mapping
    // matches the store.
    shown_.First = now.First;
    const size_t target = std::min(change.Count, kMaxRows);
    if (target > shown_.Count) {
        beginInsertRows({}, static_cast<int>(shown_.Count), static_cast<int>(target) - 1);
        shown_.Count = target;
        endInsertRows();
    } else if (target < shown_.Count) {
        beginRemoveRows({}, static_cast<int>(target), static_cast<int>(shown_.Count) - 1);
        shown_.Count = target;
        endRemoveRows();
    }
}

void TLogModel::Clear() {
    beginResetModel();
    log_.Clear();
    // The count is set to 0 so the view starts empty; lines still in the store after the Clear are
    // added back by the update below.
    shown_ = log_.Extent();
    shown_.Count = 0;
    endResetModel();
    // Lines logged between the Clear and this point are picked up by the next update.
    UpdateCount();
}

void TLogModel::Detach() {
    // Atomic and checked by both LogCountChanged and UpdateCount, so an update already queued does
    // nothing once the model is detached.
    detached_.store(true);
}
