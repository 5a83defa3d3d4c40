'''A stand-in for the desktop portal's FileChooser, for python3-dbusmock.

Each OpenFile or SaveFile call is written to the log file as one JSON line
(the method, the title and the options), and answered a moment later on the
Request handle it returned with the next line of the answers file: a URI the
user "chose", or "cancel". The Response goes to the caller named in the
parameters, as the real portal sends it to the caller alone.

Parameters: caller (its unique bus name), log, answers (file paths).
'''

import json

import dbus
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.FileChooser'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'


def plain(v):
    if isinstance(v, (dbus.Array, list, dbus.Struct, tuple)):
        if isinstance(v, dbus.Array) and v.signature == 'y':
            return bytes(v).rstrip(b'\0').decode('utf-8', 'replace')
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    if isinstance(v, (int, float)):
        return v
    return str(v)


def load(mock, parameters):
    state = {'n': 0}

    def next_answer():
        with open(parameters['answers'], encoding='utf-8') as f:
            lines = [line.strip() for line in f if line.strip()]
        with open(parameters['answers'], 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines[1:]) + ('\n' if len(lines) > 1 else ''))
        return lines[0] if lines else 'cancel'

    def respond(handle, answer):
        # GTK 3 reads "uris" whatever the answer, as the portal always sends it.
        cancel = answer == 'cancel'
        code = dbus.UInt32(1 if cancel else 0)
        results = dbus.Dictionary({'uris': dbus.Array([] if cancel else [answer], signature='s')}, signature='sv')
        mock.EmitSignalDetailed(REQUEST_IFACE, 'Response', 'ua{sv}', [code, results],
                                {'path': handle, 'destination': parameters['caller']})
        return False

    def ask(method):
        def call(self, parent, title, options):
            state['n'] += 1
            # The handle the caller computes from its own name and token, as
            # the real portal makes it, so a caller listening before the reply
            # hears the answer.
            sender = parameters['caller'].lstrip(':').replace('.', '_')
            token = str(options.get('handle_token', f't{state["n"]}'))
            handle = f'{MAIN_OBJ}/request/{sender}/{token}'
            with open(parameters['log'], 'a', encoding='utf-8') as f:
                f.write(json.dumps({'method': method, 'title': str(title), 'options': plain(options)}) + '\n')
            answer = next_answer()
            # After the handle is back with the caller, who listens on it then.
            GLib.timeout_add(200, respond, handle, answer)
            return dbus.ObjectPath(handle)
        return call

    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(3, variant_level=1)})
    mock.AddMethod(MAIN_IFACE, 'OpenFile', 'ssa{sv}', 'o', ask('OpenFile'))
    mock.AddMethod(MAIN_IFACE, 'SaveFile', 'ssa{sv}', 'o', ask('SaveFile'))
