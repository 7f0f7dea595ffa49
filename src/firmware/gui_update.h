#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <map>
#include <utility>

// Text for Device::update_error when the image cannot be cut out of the file.
QString update_error_text(int firmware_err);

// A chosen update file and what each device gets from it. The file is mapped,
// not read: a file far larger than any upload costs no memory and no time, and
// only the image a device gets is copied, once per firmware magic, shared by
// every device of that magic.
class UpdateFile final
{
public:
    UpdateFile() = default;
    // Bytes already in memory (the assistant's embedded container).
    explicit UpdateFile(const QByteArray &bytes);
    Q_DISABLE_COPY(UpdateFile)

    // Only a regular file counts: a pipe or device file may never end, and a
    // file whose size says less than it holds would be cut short.
    bool open(const QString &path);

    // The image for a device of `magic` ("firmware.bin"), or the whole file
    // (any other remote name), in out; otherwise the text for
    // Device::update_error.
    QString image_for(quint32 magic, QByteArray &out);
    QString whole_file(QByteArray &out);

private:
    QFile file;
    QByteArray bytes; // when not mapped
    const char *data = nullptr;
    qint64 size = 0;
    std::map<quint32, std::pair<QString, QByteArray>> images;
};
