// Redirections that can be undone: the replaced descriptors are saved at
// 10 or above and put back when the command is done. Here-documents are
// fed through pipes.
#include "shell.h"
#include <fcntl.h>

namespace {

constexpr int EMPTY = -2;

struct redir_record {
	redir_record *next;
	int saved[10];
	int empty_calls;
};

redir_record *redir_stack;
int empty_calls;

}

static int open_here_document(node *redir)
{
	int pip[2];
	if (pipe(pip) < 0)
		sh_error("pipe call failed");
	node *doc = redir->file.target;
	// A document is expanded here, in the shell, as dash does; one that
	// fits the pipe is written at once, without a child. A long template
	// is expanded by the child as it writes, so that it never has to be
	// held whole.
	const char *text = nullptr;
	if (redir->type == NODE_HERE) {
		text = doc->word.text;
	} else if (strlen(doc->word.text) <= 4096) {
		int saved_spill = spill_fd;
		spill_fd = -1;
		expand_to_fields(doc, nullptr, 0);
		spill_fd = saved_spill;
		text = commit_stack_string(stack_next + strlen(stack_next) + 1);
	}
	if (text && strlen(text) <= 4096) {
		full_write(pip[1], text, strlen(text));
		close(pip[1]);
		return pip[0];
	}
	if (fork_child(nullptr, nullptr, CHILD_NO_JOB) == 0) {
		// An error in the body ends this child, never the redirection
		// handler it inherited, which would go on running the script.
		jump_point jp;
		if (setjmp(jp.loc)) {
			flush_all();
			_exit(2);
		}
		current_handler = &jp;
		close(pip[0]);
		signal(SIGINT, SIG_IGN);
		signal(SIGQUIT, SIG_IGN);
		signal(SIGHUP, SIG_IGN);
		signal(SIGTSTP, SIG_IGN);
		signal(SIGPIPE, SIG_DFL);
		if (text)
			full_write(pip[1], text, strlen(text));
		else
			expand_here_document(doc, pip[1]);
		_exit(0);
	}
	close(pip[1]);
	return pip[0];
}

static int open_target(node *redir)
{
	const char *fname = redir->file.expfname;
	int f;
	switch (redir->type) {
	case NODE_FROM:
		f = open(fname, O_RDONLY);
		if (f < 0)
			sh_error("cannot open %s: %s", fname, error_text(errno, "no such file"));
		return f;
	case NODE_FROMTO:
		// Read-write without truncating: <> must keep what the file holds.
		f = open(fname, O_RDWR | O_CREAT, 0666);
		if (f < 0)
			goto ecreate;
		return f;
	case NODE_TO:
		if (Cflag) {
			struct stat st;
			if (stat(fname, &st) < 0) {
				f = open(fname, O_WRONLY | O_CREAT | O_EXCL, 0666);
				if (f < 0)
					goto ecreate;
				return f;
			}
			if (S_ISREG(st.st_mode)) {
				errno = EEXIST;
				goto ecreate;
			}
			f = open(fname, O_WRONLY | O_CREAT, 0666);
			if (f < 0)
				goto ecreate;
			struct stat st2;
			if (fstat(f, &st2) < 0 || S_ISREG(st2.st_mode) || st2.st_dev != st.st_dev ||
			    st2.st_ino != st.st_ino) {
				close(f);
				errno = EEXIST;
				goto ecreate;
			}
			return f;
		}
		[[fallthrough]];
	case NODE_CLOBBER:
		f = open(fname, O_WRONLY | O_CREAT | O_TRUNC, 0666);
		if (f < 0)
			goto ecreate;
		return f;
	case NODE_APPEND:
		f = open(fname, O_WRONLY | O_CREAT | O_APPEND, 0666);
		if (f < 0)
			goto ecreate;
		return f;
	case NODE_HERE:
	case NODE_XHERE:
		return open_here_document(redir);
	default:
		return -1;
	}
ecreate:
	sh_error("cannot create %s: %s", fname, error_text(errno, "nonexistent directory"));
}

void apply_redirections(node *list, int flags)
{
	if (!list) {
		empty_calls++;
		return;
	}
	hold_interrupts();
	redir_record *rec = nullptr;
	if (flags & REDIR_SAVE) {
		rec = (redir_record *)sh_malloc(sizeof(redir_record));
		rec->next = redir_stack;
		for (int &s : rec->saved)
			s = EMPTY;
		rec->empty_calls = empty_calls;
		empty_calls = 0;
		redir_stack = rec;
	}
	for (node *n = list; n; n = n->file.next) {
		int fd = n->file.fd;
		int is_dup = n->type == NODE_TOFD || n->type == NODE_FROMFD;
		if (is_dup && n->file.dupfd == fd)
			continue;
		int newfd = is_dup ? -1 : open_target(n);
		if (newfd == fd)
			continue;
		if (rec && fd < 10 && rec->saved[fd] == EMPTY) {
			int s = fcntl(fd, F_DUPFD_CLOEXEC, 10);
			if (s < 0) {
				int e = errno;
				if (e != EBADF) {
					if (newfd >= 0)
						close(newfd);
					errno = e;
					sh_error("%d: %s", fd, strerror(e));
				}
				s = -1;
			}
			rec->saved[fd] = s;
		}
		close(fd);
		if (is_dup) {
			if (n->file.dupfd >= 0 && fcntl(n->file.dupfd, F_DUPFD, fd) < 0 && errno == EBADF) {
				if (fd == n->file.dupfd)
					continue;
				sh_error("%d: %s", n->file.dupfd, strerror(EBADF));
			}
		} else {
			if (fcntl(newfd, F_DUPFD, fd) < 0 && errno != EMFILE) {
				int e = errno;
				close(newfd);
				sh_error("%d: %s", fd, strerror(e));
			}
			close(newfd);
		}
	}
	release_interrupts();
	if (rec && rec->saved[2] >= 0)
		trace_fd = rec->saved[2];
}

void undo_redirections(int drop)
{
	if (empty_calls > 0) {
		empty_calls--;
		return;
	}
	redir_record *rec = redir_stack;
	if (!rec)
		return;
	hold_interrupts();
	for (int i = 0; i < 10; i++) {
		int s = rec->saved[i];
		if (s == EMPTY)
			continue;
		if (!drop) {
			close(i);
			if (s >= 0)
				fcntl(s, F_DUPFD, i);
		}
		if (s >= 0)
			close(s);
	}
	redir_stack = rec->next;
	empty_calls = rec->empty_calls;
	free(rec);
	release_interrupts();
}

void undo_all_redirections(int drop)
{
	while (redir_stack || empty_calls) {
		if (empty_calls) {
			empty_calls = 0;
			if (!redir_stack)
				break;
		}
		undo_redirections(drop);
	}
	empty_calls = 0;
}

int apply_redirections_checked(node *list, int flags)
{
	if (!list) {
		empty_calls++;
		return 0;
	}
	jump_point jp;
	jump_point *saved = current_handler;
	int saved_suppress = suppress_count;
	if (setjmp(jp.loc)) {
		current_handler = saved;
		if (exception_code != EXC_ERROR)
			longjmp(current_handler->loc, 1);
		suppress_count = saved_suppress;
		// The record was pushed before the failure; the caller pops it.
		return 2;
	}
	current_handler = &jp;
	apply_redirections(list, flags);
	current_handler = saved;
	return 0;
}
