#include "firmware/update_file_reader.h"

#include <QSocketNotifier>

UpdateFileReader::UpdateFileReader(std::unique_ptr<UpdateFile> walked, std::vector<quint32> magics, bool whole,
                                   Done when_done)
    : file(std::move(walked)), done(std::move(when_done))
{
    file->set_stop(&stopping);
    // The end comes back through the wake's descriptor, which ThreadSanitizer
    // follows: a queued call is ordered by Qt's own lock, which it cannot see.
    notifier = new QSocketNotifier(ended.fd(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { on_read(); });
    thread = start_named_thread("tarnix-fw-read", [this, magics = std::move(magics), whole] {
        if (whole) {
            QByteArray ignored;
            file->whole_file(ignored);
        } else {
            file->prepare(magics);
        }
        ended.wake();
    });
}

UpdateFileReader::~UpdateFileReader()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void UpdateFileReader::on_read()
{
    ended.clear();
    notifier->setEnabled(false);
    // The join orders the thread's writes to the file before this thread's reads.
    thread.join();
    file->set_stop(nullptr);
    if (done)
        done(std::move(file));
}
