#include "firmware/update_file_reader.h"

UpdateFileReader::UpdateFileReader(std::unique_ptr<UpdateFile> file, std::vector<quint32> magics, bool whole,
                                   Done done)
    : file_(std::move(file)), done_(std::move(done))
{
    file_->set_stop(&stop_);
    thread_ = std::thread([this, magics = std::move(magics), whole] {
        if (whole) {
            QByteArray ignored;
            file_->whole_file(ignored);
        } else {
            file_->prepare(magics);
        }
        // Posted before the destructor's join returns: ~QObject drops it then.
        QMetaObject::invokeMethod(this, [this] { on_read(); }, Qt::QueuedConnection);
    });
}

UpdateFileReader::~UpdateFileReader()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void UpdateFileReader::on_read()
{
    // The join orders the thread's writes to the file before this thread's reads.
    thread_.join();
    file_->set_stop(nullptr);
    if (done_)
        done_(std::move(file_));
}
