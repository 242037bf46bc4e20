// A small Sun RPC client for exactly what the NFS mount needs: XDR
// encoding and checked decoding, calls with Unix credentials over UDP
// (with retransmission) and TCP (record marking), the port mapper's dump
// and GETPORT, and the mount daemon's MNT.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
	PMAP_PROG = 100000,
	PMAP_VERS = 2,
	PMAP_PORT = 111,
	PMAPPROC_GETPORT = 3,
	PMAPPROC_DUMP = 4,
	MOUNT_PROG = 100005,
	MOUNTPROC_MNT = 1,
	NFS_PROG = 100003,
	NFS_PORT = 2049,
	MOUNT_PORT = 635,
};

// Encoding into a buffer of cap bytes; ok is cleared when it is full.
struct xdr_out {
	unsigned char *buf;
	size_t len, cap;
	bool ok;
};

void xdr_put_u32(xdr_out *x, uint32_t v);
// Variable-length opaque data, and so a string too.
void xdr_put_opaque(xdr_out *x, const void *data, size_t len);

// Decoding: every read is checked against what is left; a short or
// oversized field clears ok and reads as zero from then on.
struct xdr_in {
	const unsigned char *p;
	size_t left;
	bool ok;
};

uint32_t xdr_get_u32(xdr_in *x);
// A variable-length opaque of at most max bytes into out; its length.
size_t xdr_get_opaque(xdr_in *x, unsigned char *out, size_t max);
// A fixed-length opaque of len bytes.
void xdr_get_fixed(xdr_in *x, unsigned char *out, size_t len);

// Why a call failed, in the words RPC users know.
enum rpc_status {
	RPC_OK = 0,
	RPC_CANT_SEND,
	RPC_CANT_RECV,     // errno says why (ECONNREFUSED among them)
	RPC_TIMED_OUT,
	RPC_CANT_DECODE,   // a reply that is short, long or garbage
	RPC_VERS_MISMATCH,
	RPC_AUTH_ERROR,
	RPC_PROG_UNAVAIL,
	RPC_PROG_MISMATCH,
	RPC_PROC_UNAVAIL,
	RPC_GARBAGE_ARGS,
	RPC_SYSTEM_ERROR,
};

struct rpc_client {
	int fd;
	bool tcp;
	struct sockaddr_in server;
	uint32_t prog, vers;
	uint32_t xid;
	int total_ms, retry_ms; // a call's whole time-out, and UDP's resend interval
	int error;              // errno of the last failed send or receive
};

// A client connected to the server's port (a UDP socket is connected too,
// so that only that address and port can answer); false with errno set.
bool rpc_create(rpc_client *c, const struct sockaddr_in *server, uint32_t prog, uint32_t vers,
		bool tcp);
void rpc_destroy(rpc_client *c);
// Sends proc with the encoded arguments and leaves the results of an
// accepted, successful reply in *results (pointing into buf, whose size is
// bufsize).
rpc_status rpc_call(rpc_client *c, uint32_t proc, const unsigned char *args, size_t arglen,
		    unsigned char *buf, size_t bufsize, xdr_in *results);
// "RPC: Timed out" and the like.
const char *rpc_status_text(rpc_status s, int error, char *buf, size_t size);

// Checks a reply message (xid to the end) and finds the results.
rpc_status rpc_parse_reply(const unsigned char *msg, size_t len, uint32_t xid, xdr_in *results);

struct pmap_entry {
	uint32_t prog, vers, prot, port;
};
// The port mapper's list; the count of entries, or -1 with the status.
int pmap_parse_dump(xdr_in *x, pmap_entry *out, int max);
int pmap_dump(const struct sockaddr_in *server, pmap_entry *out, int max, rpc_status *st, int *error);
// The port of prog/vers/prot, 0 when the port mapper does not know it.
unsigned pmap_getport(const struct sockaddr_in *server, uint32_t prog, uint32_t vers, uint32_t prot);

// MNT's answer: a status, and on 0 the handle.
struct mnt_reply {
	uint32_t status;
	unsigned char handle[64];
	size_t handle_len;
};
bool mnt_parse_reply(xdr_in *x, uint32_t vers, mnt_reply *r);
