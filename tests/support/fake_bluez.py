'''Fake bluetoothd for tests: dbusmock's bluez5 template plus an emulated dive computer over GATT.

Load with `python3 -m dbusmock --system -t fake_bluez.py` on a private system bus. Besides the
template's org.bluez.Mock calls (AddAdapter, AddDevice, ...), it offers:

  AddDiveComputer(adapter, address, name, options_json) -> device path
      A device that shows up when discovery starts (or at once with "visible": true). Connect()
      sets Connected and ServicesResolved. Its GATT tree has a standard service, a firmware-update
      service and the data service (options "service", "write_uuid", "notify_uuid",
      "write_flags", "notify_flags", "extra": [[uuid, flags, hex value], ...]); Connect fails
      "connect_failures" times first, or hangs for 30 s ("connect_hangs": file written after).
      The device side of the stand-in protocol: options "chunk" (20), "pin" (None or text),
      "silent_at", "vanish_at", "dives" (count, default 3), "echo" (answer every write
      with the written bytes instead, for stream tests).
  SetDeviceOptions(address, options_json)   merges options.
  AddDive(address)                          a newer dive at the front.
  Notify(address, hex)                      sends one notification of these bytes.
  Flood(address, hex, count)                sends it count times, as fast as the bus takes them.
  Vanish(address)                           the device disconnects and its objects go away.
  Advertise(address, on)                    the device advertises (or stops): while any client's
      discovery runs, an advertising device appears, then its RSSI changes every 200 ms, as
      bluetoothd reports received advertisements. Option "advertising" (default true) is the
      state a new device starts in; one that is off does not appear when discovery starts.
'''

import json
import os
import time

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  the adapter and device controls

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
DEVICE_IFACE = 'org.bluez.Device1'
ADAPTER_IFACE = 'org.bluez.Adapter1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'

DEFAULTS = {
    'visible': False,
    'service': '6e400001-b5a3-f393-e0a9-e50e24dcca9e',
    'write_uuid': '6e400002-b5a3-f393-e0a9-e50e24dcca9e',
    'notify_uuid': '6e400003-b5a3-f393-e0a9-e50e24dcca9e',
    'write_flags': ['write', 'write-without-response'],
    'notify_flags': ['notify'],
    'extra': [],
    'chunk': 20,
    'pin': None,
    'silent_at': None,
    'vanish_at': None,
    'dives': 3,
    'echo': False,
    'connect_failures': 0,
    'connect_hangs': None,
    'advertising': True,
}

# address -> emulated device
computers = {}


def load(mock, parameters):
    bluez5.load(mock, parameters)


def dive(k):
    '''Dive k of the default memory: newest first.'''
    return bytes([0xB1, 0xE0, 0x00, (3 - k) & 0xFF]) + bytes((k * 31 + j) & 0xFF for j in range(150))


def frame(kind, payload=b''):
    body = bytes([0xA5, ord(kind), len(payload) & 0xFF, len(payload) >> 8]) + payload
    x = 0
    for b in body:
        x ^= b
    return body + bytes([x])


class DiveComputer:
    def __init__(self, adapter_path, address, name, options):
        self.adapter_path = adapter_path
        self.address = address
        self.name = name
        self.options = dict(DEFAULTS)
        self.options.update(options)
        self.dives = [dive(k) for k in range(self.options['dives'])]
        self.path = adapter_path + '/dev_' + address.replace(':', '_').upper()
        self.objects = []  # GATT object paths, parents first
        self.code = None
        self.authorized = False
        self.notify_path = None
        self.present = False

    # --- the bus objects ---

    def appear(self):
        if self.present:
            return
        self.present = True
        root = mockobject.objects['/']
        bluez5.AddDevice(root, os.path.basename(self.adapter_path), self.address, self.name)
        device = mockobject.objects[self.path]
        device.AddMethods(DEVICE_IFACE, [
            ('Connect', '', '', lambda dev: self.connect(dev)),
            ('Disconnect', '', '', lambda dev: self.disconnect(dev)),
        ])
        o = self.options
        self.add_service('service0001', '00001800-0000-1000-8000-00805f9b34fb',
                         [('char0002', '00002a00-0000-1000-8000-00805f9b34fb', ['read'], self.name.encode())])
        self.add_service('service0010', '00001530-1212-efde-1523-785feabcd123',
                         [('char0011', '00001531-1212-efde-1523-785feabcd123', ['write', 'notify'], b'')])
        chars = [('char0021', o['write_uuid'], o['write_flags'], b''),
                 ('char0023', o['notify_uuid'], o['notify_flags'], b'')]
        for i, (uuid, flags, value) in enumerate(o['extra']):
            chars.append((f'char00{0x30 + 2 * i:02x}', uuid, flags, bytes.fromhex(value)))
        self.add_service('service0020', o['service'], chars)

    def add_service(self, name, uuid, chars):
        root = mockobject.objects['/']
        spath = self.path + '/' + name
        props = {
            'UUID': dbus.String(uuid),
            'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(self.path),
            'Includes': dbus.Array([], signature='o'),
        }
        root.AddObject(spath, SERVICE_IFACE, props, [])
        self.emit_added(spath, SERVICE_IFACE, props)
        self.objects.append(spath)
        for cname, cuuid, flags, value in chars:
            cpath = spath + '/' + cname
            cprops = {
                'UUID': dbus.String(cuuid),
                'Service': dbus.ObjectPath(spath),
                'Value': dbus.Array(value, signature='y'),
                'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array(flags, signature='s'),
            }
            root.AddObject(cpath, CHAR_IFACE, cprops, [
                ('ReadValue', 'a{sv}', 'ay', lambda ch, _opts: ch.props[CHAR_IFACE]['Value']),
                ('WriteValue', 'aya{sv}', '', lambda ch, value, opts: self.on_write(ch, value, opts)),
                ('StartNotify', '', '', lambda ch: self.set_notifying(ch, True)),
                ('StopNotify', '', '', lambda ch: self.set_notifying(ch, False)),
            ])
            self.emit_added(cpath, CHAR_IFACE, cprops)
            self.objects.append(cpath)
            if cuuid == self.options['notify_uuid'] and spath.endswith('service0020'):
                self.notify_path = cpath

    @staticmethod
    def emit_added(path, iface, props):
        mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                                           [dbus.ObjectPath(path), {iface: props}])

    def set_props(self, path, iface, props):
        mockobject.objects[path].UpdateProperties(iface, props)

    def connect(self, _dev):
        if self.options['connect_hangs']:
            # An out-of-range device: bluetoothd waits for its advertisement. The file named
            # tells the test when the wait is over.
            time.sleep(30)
            with open(self.options['connect_hangs'], 'w', encoding='ascii'):
                pass
        if self.options['connect_failures'] > 0:
            self.options['connect_failures'] -= 1
            raise dbus.exceptions.DBusException('le-connection-abort-by-local',
                                                name='org.bluez.Error.Failed')
        self.set_props(self.path, DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
        self.set_props(self.path, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})

    def disconnect(self, _dev):
        self.authorized = False
        self.set_props(self.path, DEVICE_IFACE, {'Connected': dbus.Boolean(False),
                                                 'ServicesResolved': dbus.Boolean(False)})

    def set_notifying(self, ch, on):
        ch.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(on)})

    def vanish(self):
        if not self.present:
            return
        self.present = False
        self.set_props(self.path, DEVICE_IFACE, {'Connected': dbus.Boolean(False)})
        root = mockobject.objects['/']
        for path in reversed(self.objects):
            iface = CHAR_IFACE if '/char' in path else SERVICE_IFACE
            root.RemoveObject(path)
            root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                            [dbus.ObjectPath(path), [iface]])
        self.objects = []
        bluez5.RemoveDevice(mockobject.objects[self.adapter_path], self.path)

    # --- the device side of the stand-in protocol ---

    def notify(self, data):
        ch = mockobject.objects[self.notify_path]
        ch.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
            CHAR_IFACE, {'Value': dbus.Array(data, signature='y', variant_level=1)}, []])

    def send(self, kind, payload=b''):
        data = frame(kind, payload)
        chunk = max(1, int(self.options['chunk']))
        for i in range(0, len(data), chunk):
            self.notify(data[i:i + chunk])

    def later(self, fn, *args):
        # Answers follow the write's reply, as a device's notifications do.
        GLib.idle_add(lambda: (fn(*args), False)[1])

    def on_write(self, ch, value, _opts):
        data = bytes(value)
        if self.options['echo']:
            self.later(self.notify, data)
            return
        if not data:
            return
        kind, payload = chr(data[0]), data[1:]
        pin = self.options['pin']
        if kind == 'P':
            if pin is not None and payload.decode('ascii', 'replace') == pin:
                self.code = os.urandom(16)
                self.authorized = True
                self.later(self.send, 'a', self.code)
            else:
                self.later(self.send, 'x')
        elif kind == 'C':
            if pin is None or (self.code is not None and payload == self.code):
                self.authorized = True
                self.later(self.send, 'k')
            else:
                self.later(self.send, 'x')
        elif kind == 'D' and payload:
            index = payload[0]
            if pin is not None and not self.authorized:
                self.later(self.send, 'x')
            elif index == self.options['silent_at']:
                pass
            elif index == self.options['vanish_at']:
                self.later(self.vanish)
            elif index < len(self.dives):
                self.later(self.send, 'd', self.dives[index])
            else:
                self.later(self.send, 'e')


def computer(address):
    c = computers.get(address.upper())
    if c is None:
        raise dbus.exceptions.DBusException('No such dive computer ' + address,
                                            name=MOCK_IFACE + '.NoSuchDevice')
    return c


@dbus.service.method(MOCK_IFACE, in_signature='ssss', out_signature='s')
def AddDiveComputer(_self, adapter, address, name, options_json):
    adapter_path = '/org/bluez/' + adapter
    if adapter_path not in mockobject.objects:
        raise dbus.exceptions.DBusException('No adapter ' + adapter, name=MOCK_IFACE + '.NoSuchAdapter')
    c = DiveComputer(adapter_path, address.upper(), name, json.loads(options_json or '{}'))
    computers[c.address] = c
    if c.options['visible']:
        c.appear()
    else:
        hook_discovery(adapter_path)
    start_advertising_clock()
    return c.path


def hook_discovery(adapter_path):
    adapter = mockobject.objects[adapter_path]
    if getattr(adapter, 'dive_hooked', False):
        return
    adapter.dive_hooked = True

    def start(ad):
        bluez5.StartDiscovery(ad)
        for c in list(computers.values()):
            if c.adapter_path == adapter_path and c.options['advertising']:
                c.appear()
    adapter.AddMethods(ADAPTER_IFACE, [('StartDiscovery', '', '', start)])


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetDeviceOptions(_self, address, options_json):
    computer(address).options.update(json.loads(options_json))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def AddDive(_self, address):
    c = computer(address)
    newest = c.dives[0][3] if c.dives else 0
    n = len(c.dives)
    c.dives.insert(0, bytes([0xB1, 0xE0, 0x00, (newest + 1) & 0xFF]) + bytes((n * 31 + j) & 0xFF for j in range(150)))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def Notify(_self, address, hex_bytes):
    computer(address).notify(bytes.fromhex(hex_bytes))


@dbus.service.method(MOCK_IFACE, in_signature='ssu', out_signature='')
def Flood(_self, address, hex_bytes, count):
    c, data = computer(address), bytes.fromhex(hex_bytes)
    for _ in range(count):
        c.notify(data)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Vanish(_self, address):
    c = computer(address)
    # Gone for good: not heard again at the next discovery tick.
    c.options['advertising'] = False
    c.vanish()


advertising_clock = []


def discovering(adapter_path):
    adapter = mockobject.objects.get(adapter_path)
    return adapter is not None and bool(adapter.props[ADAPTER_IFACE].get('Discovering', False))


def advertise_tick():
    for c in list(computers.values()):
        if not c.options['advertising'] or not discovering(c.adapter_path):
            continue
        if not c.present:
            c.appear()
        elif c.path in mockobject.objects:
            rssi = -60 - (int(time.monotonic() * 5) % 20)
            c.set_props(c.path, DEVICE_IFACE, {'RSSI': dbus.Int16(rssi)})
    return True


def start_advertising_clock():
    if not advertising_clock:
        advertising_clock.append(GLib.timeout_add(200, advertise_tick))


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def Advertise(_self, address, on):
    computer(address).options['advertising'] = bool(on)
