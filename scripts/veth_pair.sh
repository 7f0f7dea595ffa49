# Sourced by the benchmarks and the demo: two network namespaces joined by a
# veth pair made inside them (never in this one), loopback up in both, the
# first end addressed and given the link-local broadcast.
#   veth_pair APP_NS DEV_NS APP_IF DEV_IF APP_ADDRESS/PREFIX
veth_pair() {
    ip netns add "$1"
    ip netns add "$2"
    ip link add "$3" netns "$1" type veth peer name "$4" netns "$2"
    ip -n "$1" addr add "$5" broadcast + dev "$3"
    for ns in "$1" "$2"; do ip -n "$ns" link set lo up; done
    ip -n "$1" link set "$3" up
    ip -n "$2" link set "$4" up
}
