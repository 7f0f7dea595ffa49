#pragma once

#include <Qt>

// Item data roles of the device list.
constexpr int ROLE_DEVICE_ID = Qt::UserRole + 1; // column 0: the device_id
constexpr int ROLE_SORT = Qt::UserRole + 2;      // every cell: its sort value
constexpr int ROLE_ICON_METER = Qt::UserRole + 3; // product cell: icon name; meter cell: MeterObject*
// Choice box of a property row: set on a " (not found)" entry that a backup
// put there, which Confirm refuses.
constexpr int ROLE_NOT_OFFERED = Qt::UserRole + 1;

// Protocol ports and timings.
constexpr quint16 DEVICE_PORT = 7054;
constexpr quint16 SECOND_RECEIVE_PORT = 7055;
constexpr int DISCOVERY_FIRST_MS = 10;
constexpr int DISCOVERY_INTERVAL_MS = 500;
constexpr qint64 OFFLINE_AFTER_MS = 1999; // offline when older than this
// A discovery request that failed to go out is tried again this soon.
constexpr int DISCOVERY_RETRY_MS = 50;
// Longest a change of what the device cache holds waits for the file. The
// whole file is written each time, so the changes of that time (less what a
// write takes) are gathered into one write; a crash loses at most these.
constexpr qint64 CACHE_SAVE_WITHIN_MS = 10000;
// How often a change waiting for the device cache looks whether it is due.
constexpr int CACHE_SAVE_MS = 500;
// Most entries the search history keeps, in the field and in the settings.
constexpr int SEARCH_HISTORY_MAX = 10;
constexpr int METER_TICK_MS = 85;
// Longest the window handles received datagrams before it lets the event loop run.
constexpr qint64 RECEIVE_SLICE_NS = 12 * 1000 * 1000;
// Shortest time between two passes over the receive queue when it wakes the
// window: what arrives meanwhile is handled in one pass (a time-out counts
// from when an answer arrived, not from when it was handled). Each pass of
// the event loop costs more than most of the datagrams it handles; about
// one a display frame is still too soon to see.
constexpr qint64 RECEIVE_GATHER_MS = 20;
// Longest the window lists cached devices before it lets the event loop run:
// each pass of the loop costs a repaint and a slice of answers, so short
// slices list slowly.
constexpr qint64 CACHE_LIST_SLICE_NS = 30 * 1000 * 1000;
// Longest the window starts uploads of a batch before it lets the event
// loop run (starting 2,000 at once held it up for 276 ms).
constexpr qint64 UPLOAD_START_SLICE_NS = 10 * 1000 * 1000;
// Shortest time between two sorts of the device list while a burst is read.
constexpr qint64 SORT_BURST_INTERVAL_MS = 250;
// Longest time between two sorts while rows wait for one, unless four sorts
// take longer.
constexpr qint64 SORT_LONGEST_INTERVAL_MS = 1000;
// Receive buffer of each socket: room for a discovery cycle's answers of a
// few thousand devices while the window is busy. The system caps it
// (net.core.rmem_max).
constexpr int RECEIVE_BUFFER_BYTES = 16 * 1024 * 1024;
