// The singly linked list of pointers (option arguments and the like).
#include "libtc.h"

void llist_add_to(llist_node **list, void *data)
{
	llist_node *node = (llist_node *)xmalloc(sizeof(*node));
	node->data = data;
	node->next = *list;
	*list = node;
}

void llist_add_to_end(llist_node **list, void *data)
{
	llist_node *node = (llist_node *)xmalloc(sizeof(*node));
	node->data = data;
	node->next = nullptr;
	while (*list)
		list = &(*list)->next;
	*list = node;
}
