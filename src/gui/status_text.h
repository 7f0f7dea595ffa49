#pragma once

#include <QString>
#include <QtGlobal>

struct Device;

// The "Status" cell: connection state, update progress, then error texts.
QString status_text(const Device &dev);
// "Product" column key: order ID above, IPv4 address as a number below.
quint64 product_sort_key(const Device &dev);
