// The dial-up guard of the agent's internet clients: automatic dialling of the current user
// ("EnableAutodial" of HKCU Internet Settings) is switched off while a connection is made, so that
// no dial-up prompt appears on a machine without a network, and switched on again after.
#pragma once

// Switches automatic dialling off: 1 when it was on (and is now off), else 0 (absent or already
// off: nothing is written).
int DialUpMessageOFF();
// Switches it on again; called only after DialUpMessageOFF answered 1.
void DialUpMessageON();
