#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "firmware/firmware.h"

#include <atomic>
#include <functional>
#include <map>
#include <utility>
#include <vector>

// Text for Device::update_error when the image cannot be cut out of the file.
QString update_error_text(int firmware_err);

// A chosen update file and what each device gets from it. The file is read,
// not mapped (another program may shorten it meanwhile), and only where the
// images need it: its headers, and the image a device gets, copied once per
// firmware magic and shared by every device of that magic. So what an update
// holds stays bounded by what it can upload, whatever the file's size.
class UpdateFile final
{
public:
    UpdateFile() = default;
    // Bytes already in memory (the assistant's embedded container).
    explicit UpdateFile(const QByteArray &bytes);
    ~UpdateFile();
    Q_DISABLE_COPY(UpdateFile)

    // Only a regular file counts: a pipe or device file may never end (and
    // is not even opened in a way that could wait for a writer), and a file
    // whose size says less than it holds would be cut short. Empty when it
    // opened, else the text for Device::update_error.
    QString open(const QString &path);

    // Walks the file once for all these magics ("firmware.bin"), so that
    // image_for() need not walk it again for each.
    void prepare(const std::vector<quint32> &magics);

    // The image for a device of `magic` ("firmware.bin"), or the whole file
    // (any other remote name), in out; otherwise the text for
    // Device::update_error.
    QString image_for(quint32 magic, QByteArray &out);
    QString whole_file(QByteArray &out);

    // Once set, every read fails: a walk on another thread ends soon.
    void set_stop(const std::atomic<bool> *flag) { stop = flag; }
    bool stop_requested() const { return stop && *stop; }
    // For tests: runs before each read of the file (another program
    // changing it meanwhile), on the thread that reads.
    void set_read_hook(std::function<void()> hook) { read_hook = std::move(hook); }

private:
    void cut(quint32 magic, const firmware_source *src, const firmware_location &loc, firmware_err err);
    // The reason a read failed, or why what was read cannot be trusted (the
    // file changed since it was opened); empty when neither.
    QString read_trouble() const;
    // The results of a walk or a read once it is over: a file that changed
    // meanwhile may have given a mix of two files.
    QString checked(const QString &error) const;
    static bool read_at(const void *ctx, uint64_t offset, void *dst, size_t n);
    bool read_file(uint64_t offset, char *dst, size_t n);

    int fd = -1;
    QByteArray bytes; // when given in memory, or the whole file once read
    qint64 size = 0;
    // The part of the file last read, so that walking the headers of many
    // small images costs few reads.
    QByteArray window;
    qint64 window_at = 0;
    std::map<quint32, std::pair<QString, QByteArray>> images;
    bool whole_read = false;
    QString whole_error;
    // The file as it was opened, and how its last failed read failed.
    qint64 opened_mtime_ns = 0;
    int read_errno = 0;
    bool read_short = false;
    const std::atomic<bool> *stop = nullptr;
    std::function<void()> read_hook;
};
