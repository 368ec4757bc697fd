// The two card objects of the process, defined here in this order so that
// card 0 is constructed first.
#include "card/BissCard.h"

BissCard g_Card0;
BissCard g_Card1;
