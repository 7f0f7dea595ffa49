#pragma once

#include "firmware/gui_update.h"
#include "model/thread_wake.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Walks an update file's headers for all the magics of a batch on a thread
// of its own, so that a file of many images does not hold up the window.
// The file is the thread's alone until the walk ends; it comes back, its
// images cut, on the thread that started the read, woken by the walk's end.
class QSocketNotifier;

class UpdateFileReader final : public QObject
{
public:
    // whole: the whole file is read instead (an upload of any other name).
    using Done = std::function<void(std::unique_ptr<UpdateFile>)>;
    UpdateFileReader(std::unique_ptr<UpdateFile> walked, std::vector<quint32> magics, bool whole, Done when_done);
    // A walk going on stops at its next read; its thread is joined.
    ~UpdateFileReader() override;
    Q_DISABLE_COPY(UpdateFileReader)

private:
    void on_read();

    std::unique_ptr<UpdateFile> file;
    Done done;
    // Only a stop, no wake: the walk looks at it between its reads.
    std::atomic<bool> stopping{false};
    ThreadWake ended; // the walk's end, for the starting thread
    QSocketNotifier *notifier = nullptr;
    std::thread thread;
};
