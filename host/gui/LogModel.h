#pragma once
// The log list's model: a two-column table over the activity log's store. The store tells it that
// its length may have changed (ILogCountSink, from any thread); the model posts one count update to
// its own thread and, when that runs, catches up with the store in one step, however many lines
// arrived meanwhile. Only the count changes: the view is never scrolled.

#include <QAbstractTableModel>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "host/ActivityLog.h"

class TLogModel : public QAbstractTableModel, public ILogCountSink {
    Q_OBJECT

  public:
    explicit TLogModel(TActivityLog& log, QObject* parent = nullptr);
    ~TLogModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The record shown in `row`: the data request of the list view. Nothing when the row has left
    // the store since the last count update.
    std::optional<TMyRecord> ListView1Data(int row) const;
    // The store's row of the view's `row`, when the record is still held.
    std::optional<size_t> StoreRow(int row) const;

    // Any thread. On the model's thread the update runs at once; from elsewhere one update is
    // posted, and further notifications are folded into it until it has run.
    void LogCountChanged() override;
    // Brings the row count up to the store's length now (the count update).
    void UpdateCount();
    // Empties the store and the view in one step (the view's thread).
    void Clear();
    // Stops showing changes: later notifications post nothing, updates still queued do nothing.
    // Called when the window goes away while services may still log.
    void Detach();

    static constexpr int kTimeColumn = 0;
    static constexpr int kLineColumn = 1;

  private:
    TActivityLog& log_;
    // The thread the model lives on; compared without asking Qt, so that the services' threads
    // never become known to Qt.
    const std::thread::id ownThread_ = std::this_thread::get_id();
    TLogExtent shown_;
    std::atomic<bool> updatePending_{false};
    std::atomic<bool> detached_{false};
};
