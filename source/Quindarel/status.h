#ifndef QUINDAREL_STATUS_H
#define QUINDAREL_STATUS_H

// The exit statuses, which scripts read as the report's verdict. The POSIX
// layer's start-up ends with the last one too, when it cannot even hand the
// command line over.

const int kSizesEqual = 0;
const int kSizesDiffer = 1;
const int kNoReport = 2;

#endif
