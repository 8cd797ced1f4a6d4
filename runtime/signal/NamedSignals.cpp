/*
 * Turns each catalogue entry into a created signal and hands the caller the container that holds
 * them.
 */
#include "runtime/signal/NamedSignals.h"

NamedSignalHolder createNamedSignals() {
    auto holder = std::make_shared<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>>();
// The ellipsis swallows the catalogue's signature; the type comes from the descriptor instead, so
// BuddyDeleted is created with BuddyDeleted::Sig under the name "BuddyDeleted".
#define ZEF_CREATE_NAMED_SIGNAL(Name, ...)                                                                 \
    holder->add(SingletonT<Framework::SignalManager2>::getInstance()->createSignal<NamedSignals::Name::Sig>( \
        NamedSignals::Name::name));
    ZEF_NAMED_SIGNAL_CATALOGUE(ZEF_CREATE_NAMED_SIGNAL)
#undef ZEF_CREATE_NAMED_SIGNAL
    return holder;
}
