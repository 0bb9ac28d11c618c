/* A reader driver for pcscd used only by tests: no hardware, one slot per configured reader.
 * DEVICENAME is the path of a small key=value file (vendor, serial, system, atr, card) that is
 * read again on every presence poll, so a test changes the reader's card by rewriting it. The
 * reader answers the vendor-name, serial-number, system-name and ATR attributes from that file;
 * the card answers every command with 6D 00. */

#include <ifdhandler.h>
#include <pthread.h>
#include <reader.h>
#include <stdio.h>
#include <string.h>

/* A seventeenth open reader finds no free entry, and IFDHCreateChannelByName then fails with
   IFD_COMMUNICATION_ERROR. */
#define MAX_LUNS 16
/* Longer vendor or system values are cut by snprintf in reload, keeping at most 199 characters and
   the terminator. */
#define MAX_TEXT 200

/* One slot's state: `path` is the DEVICENAME file and the other fields were parsed from it. `used`
   marks the entry as taken, and `card` is 1 only if the last reload saw card=1. */
struct reader {
    int used;
    DWORD lun;
    char path[512];
    char vendor[MAX_TEXT];
    /* serial and atr hold decoded bytes, and serialLen and atrLen are their lengths. atr has room
       for 33 bytes, the ISO 7816 maximum ATR length. */
    unsigned char serial[64];
    size_t serialLen;
    char system[MAX_TEXT];
    unsigned char atr[33];
    size_t atrLen;
    int card;
};

/* The lookup, create, close, capability, power and presence functions all hold this mutex while
   they use the table. */
static struct reader readers[MAX_LUNS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Searches only entries in use. It returns NULL for a Lun that was never opened or has been
   closed. */
static struct reader* find(DWORD lun) {
    for (int i = 0; i < MAX_LUNS; ++i) {
        if (readers[i].used && readers[i].lun == lun) return &readers[i];
    }
    return NULL;
}

/* Decodes two hex characters per byte. It stops at the string's end, at a lone trailing character,
   at a pair sscanf cannot read, or after max bytes. Example: "3B0401020304" gives 6 bytes, and
   "3B0" gives just 0x3B. */
static size_t unhex(const char* s, unsigned char* out, size_t max) {
    size_t n = 0;
    while (s[0] && s[1] && n < max) {
        unsigned int b;
        if (sscanf(s, "%2x", &b) != 1) break;
        out[n++] = (unsigned char)b;
        s += 2;
    }
    return n;
}

/* card is cleared first, so a missing file, or one without card=1, means no card. Other fields
   keep their earlier values unless the file names them again. */
static void reload(struct reader* r) {
    FILE* f = fopen(r->path, "r");
    char line[600];
    r->card = 0;
    if (f == NULL) return;
    while (fgets(line, sizeof line, f)) {
        /* Strips the line ending, so "card=1\r\n" compares its value as "1". */
        line[strcspn(line, "\r\n")] = '\0';
        char* eq = strchr(line, '=');
        /* The key is the text before the first '='. Lines with no '=' are ignored. */
        if (eq == NULL) continue;
        *eq = '\0';
        const char* v = eq + 1;
        if (strcmp(line, "vendor") == 0) {
            snprintf(r->vendor, sizeof r->vendor, "%s", v);
        } else if (strcmp(line, "system") == 0) {
            snprintf(r->system, sizeof r->system, "%s", v);
        } else if (strcmp(line, "serial") == 0) {
            r->serialLen = unhex(v, r->serial, sizeof r->serial);
        } else if (strcmp(line, "atr") == 0) {
            r->atrLen = unhex(v, r->atr, sizeof r->atr);
        } else if (strcmp(line, "card") == 0) {
            /* Only the exact value "1" means present; "0", "true" or an empty value all mean no
               card. */
            r->card = strcmp(v, "1") == 0;
        }
    }
    fclose(f);
}

/* Copies n bytes and reports n as the length. If the caller's *length is smaller, it fails and
   writes nothing. */
static RESPONSECODE give(PUCHAR value, PDWORD length, const void* data, size_t n) {
    if (*length < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(value, data, n);
    *length = (DWORD)n;
    return IFD_SUCCESS;
}

/* Takes the first free entry, copies DeviceName as the path (at most 511 characters) and reads the
   file at once. That way attributes are answered before the first presence poll. */
RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    pthread_mutex_lock(&lock);
    RESPONSECODE rc = IFD_COMMUNICATION_ERROR;
    for (int i = 0; i < MAX_LUNS; ++i) {
        if (!readers[i].used) {
            memset(&readers[i], 0, sizeof readers[i]);
            readers[i].used = 1;
            readers[i].lun = Lun;
            snprintf(readers[i].path, sizeof readers[i].path, "%s", DeviceName);
            reload(&readers[i]);
            rc = IFD_SUCCESS;
            break;
        }
    }
    pthread_mutex_unlock(&lock);
    return rc;
}

/* Only opening by name is served, because a channel number names no file. */
RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    (void)Lun;
    (void)Channel;
    return IFD_COMMUNICATION_ERROR;
}

/* Closing an unknown Lun still returns success. */
RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    pthread_mutex_lock(&lock);
    struct reader* r = find(Lun);
    if (r) r->used = 0;
    pthread_mutex_unlock(&lock);
    return IFD_SUCCESS;
}

/* An unknown tag, or a known one whose value is empty, returns IFD_ERROR_TAG, and the attribute
   goes unanswered. */
RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    RESPONSECODE rc = IFD_ERROR_TAG;
    pthread_mutex_lock(&lock);
    struct reader* r = find(Lun);
    if (r == NULL) {
        pthread_mutex_unlock(&lock);
        return IFD_COMMUNICATION_ERROR;
    }
    switch (Tag) {
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS: {
            unsigned char one = 1;
            rc = give(Value, Length, &one, 1);
            break;
        }
        case TAG_IFD_THREAD_SAFE:
        case TAG_IFD_SLOT_THREAD_SAFE: {
            unsigned char zero = 0;
            rc = give(Value, Length, &zero, 1);
            break;
        }
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
            /* The ATR is answered only while the file says a card is present. */
            if (r->card) rc = give(Value, Length, r->atr, r->atrLen);
            break;
        case SCARD_ATTR_VENDOR_NAME:
            /* Bytes after the terminating zero show that readers cut the text there. */
            if (r->vendor[0]) {
                char buf[MAX_TEXT + 8];
                size_t n = strlen(r->vendor);
                memcpy(buf, r->vendor, n);
                /* The reported length is n + 5. For vendor "Foo" the value is 8 bytes: "Foo", a
                   zero, then "junk". */
                memcpy(buf + n, "\0junk", 5);
                rc = give(Value, Length, buf, n + 5);
            }
            break;
        case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
            if (r->serialLen) rc = give(Value, Length, r->serial, r->serialLen);
            break;
        case SCARD_ATTR_DEVICE_SYSTEM_NAME_A:
            /* Unlike the vendor name, the system name is returned with exactly its own terminating
               zero and nothing after it. */
            if (r->system[0]) rc = give(Value, Length, r->system, strlen(r->system) + 1);
            break;
        default:
            break;
    }
    pthread_mutex_unlock(&lock);
    return rc;
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR PTS3) {
    (void)Lun;
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1
               ? IFD_SUCCESS
               : IFD_PROTOCOL_NOT_SUPPORTED;
}

/* Power down always succeeds. Any other action needs a card: without one it fails with
   IFD_ERROR_POWER_ACTION and a zero ATR length, and with one it returns the file's ATR. */
RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    RESPONSECODE rc = IFD_SUCCESS;
    pthread_mutex_lock(&lock);
    struct reader* r = find(Lun);
    if (r == NULL || !r->card) {
        rc = Action == IFD_POWER_DOWN ? IFD_SUCCESS : IFD_ERROR_POWER_ACTION;
        if (AtrLength) *AtrLength = 0;
    } else if (Action == IFD_POWER_DOWN) {
        if (AtrLength) *AtrLength = 0;
    } else {
        memcpy(Atr, r->atr, r->atrLen);
        *AtrLength = (DWORD)r->atrLen;
    }
    pthread_mutex_unlock(&lock);
    return rc;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    (void)Lun;
    (void)SendPci;
    (void)TxBuffer;
    (void)TxLength;
    (void)RecvPci;
    /* Every APDU gets the status 6D 00, whatever it contains. A receive buffer smaller than 2
       bytes is a communication error. */
    if (*RxLength < 2) return IFD_COMMUNICATION_ERROR;
    RxBuffer[0] = 0x6D;
    RxBuffer[1] = 0x00;
    *RxLength = 2;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    (void)Lun;
    (void)dwControlCode;
    (void)TxBuffer;
    (void)TxLength;
    (void)RxBuffer;
    (void)RxLength;
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    /* No control code is supported, and zero bytes are reported as returned. */
    return IFD_ERROR_NOT_SUPPORTED;
}

/* The file is read again on each poll. So the first poll after a test rewrites it reports the new
   card state and attributes. */
RESPONSECODE IFDHICCPresence(DWORD Lun) {
    pthread_mutex_lock(&lock);
    struct reader* r = find(Lun);
    int present = 0;
    if (r) {
        reload(r);
        present = r->card;
    }
    pthread_mutex_unlock(&lock);
    return present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}
