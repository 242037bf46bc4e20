// libFuzzer harness for the NFS client's reply reader: one input is one
// datagram or record from a port mapper or mount daemon, read as a reply
// to call 7 and then as each kind of result the client takes (the port
// mapper's list and GETPORT, MNT for versions 1 and 3). Not part of the
// normal build: tests/mount/fuzz-xdr.sh builds and runs it.
#include "../../mount/rpc.cpp"

#include <stdlib.h>

// the library routines rpc.cpp calls and the fuzzer never reaches
void *xmalloc(size_t size)
{
	void *p = malloc(size);
	if (!p)
		abort();
	return p;
}
ssize_t full_write(int, const void *, size_t count) { return count; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	xdr_in results;
	if (rpc_parse_reply(data, size, 7, &results) != RPC_OK)
		return 0;
	if (results.left > size || results.p < data || results.p + results.left != data + size)
		abort();
	pmap_entry list[8];
	xdr_in x = results;
	int n = pmap_parse_dump(&x, list, 8);
	if (n > 8)
		abort();
	static const uint32_t versions[] = {1, 3};
	for (uint32_t vers : versions) {
		mnt_reply r;
		x = results;
		if (mnt_parse_reply(&x, vers, &r) && r.status == 0 && r.handle_len > sizeof(r.handle))
			abort();
	}
	x = results;
	xdr_get_u32(&x);
	return 0;
}
