/* Bytes as hexadecimal text; shared by the plug-in, the trace and the test client. */
#ifndef TAMRISK_UTILITIES_HEX_H
#define TAMRISK_UTILITIES_HEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Two lowercase hex digits per byte, no separator, into out, which needs 2 * length + 1 bytes.
 * A length of 0 or less leaves out empty. */
void dispHex(const void* data, int length, char* out);

#ifdef __cplusplus
}
#endif

#endif
