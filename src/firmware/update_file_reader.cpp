#include "firmware/update_file_reader.h"

#include "model/thread_wake.h"

UpdateFileReader::UpdateFileReader(std::unique_ptr<UpdateFile> walked, std::vector<quint32> magics, bool whole,
                                   Done when_done)
    : file(std::move(walked)), done(std::move(when_done))
{
    file->set_stop(&stopping);
    thread = start_named_thread("tarnix-fw-read", [this, magics = std::move(magics), whole] {
        if (whole) {
            QByteArray ignored;
            file->whole_file(ignored);
        } else {
            file->prepare(magics);
        }
        // Posted before the destructor's join returns: ~QObject drops it then.
        QMetaObject::invokeMethod(this, [this] { on_read(); }, Qt::QueuedConnection);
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
    // The join orders the thread's writes to the file before this thread's reads.
    thread.join();
    file->set_stop(nullptr);
    if (done)
        done(std::move(file));
}
