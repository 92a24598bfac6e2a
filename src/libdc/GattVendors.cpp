#include "libdc/GattVendors.h"

const GattKnowledge& GattVendors::knowledge() {
    static const GattKnowledge known = {
        // Data services, best first.
        {
            "0000fefb-0000-1000-8000-00805f9b34fb",  // Heinrichs Weikamp (Telit)
            "2456e1b9-26e2-8f83-e744-f34f01e9d701",  // Heinrichs Weikamp (u-blox)
            "544e326b-5b72-c6b0-1c46-41c1bc448118",  // Mares BlueLink Pro
            "98ae7120-e62e-11e3-badd-0002a5d5c51b",  // Suunto
            "cb3c4555-d670-4670-bc20-b61dbc851e9a",  // Pelagic
            "ca7b0001-f785-4c38-b599-c7c5fbadb034",  // Pelagic i330R, DSX
            "fdcdeaaa-295d-470e-bf15-04217b7aa0a0",  // Scubapro G2/G3
            "fe25c237-0ece-443c-b0aa-e02033e7029d",  // Shearwater
            "1aa44039-1667-4b29-87cc-dfecaaf31d97",  // Shearwater Perdix 3
            "0000fcef-0000-1000-8000-00805f9b34fb",  // Divesoft
            "6e400001-b5a3-f393-e0a9-e50e24dc10b8",  // Cressi: ahead of the Nordic UART it resembles
            "6e400001-b5a3-f393-e0a9-e50e24dcca9e",  // Nordic UART
            "00000001-8c3b-4f2c-a59e-8c08224f3253",  // Halcyon Symbios
            "84968ffe-d26d-478a-b953-5010bcf58bca",  // Seac
        },
        // McLean Extreme's service carries four characteristics besides its data pair.
        {
            "49535343-6daa-4d02-abf6-19569aca69fe",
            "49535343-aca3-481c-91ec-d85e28a60318",
            "49535343-026e-3a9b-954c-97daef17e26e",
            "49535343-4c8a-39b3-2f49-511cff073b7e",
        },
        // Halcyon's pair both write and notify: each is used one way only.
        {"00000201-8c3b-4f2c-a59e-8c08224f3253"},
        {"00000101-8c3b-4f2c-a59e-8c08224f3253"},
        // Heinrichs Weikamp credits: two characteristics on the Telit module, one on the u-blox.
        {"00000003-0000-1000-8000-008025000000", "2456e1b9-26e2-8f83-e744-f34f01e9d704"},
        {"00000004-0000-1000-8000-008025000000", "2456e1b9-26e2-8f83-e744-f34f01e9d704"},
        // Start with 254, top up by 222 at 32 left.
        {254, 32, 222},
    };
    return known;
}
