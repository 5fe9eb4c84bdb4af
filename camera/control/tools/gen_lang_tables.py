# Generates src/lang_tables.inc: the four text tables, TC, SC and JP converted with iconv to
# code pages 950, 936 and 932. Run: python3 tools/gen_lang_tables.py > src/lang_tables.inc
import subprocess

EN = [
    'Media Options',
    'Video && Audio',
    'Video Only',
    'Audio Only',
    'Streaming Options',
    'Streaming Video',
    'Single JPEG',
    'second(s) per frame',
    'Protocol Options',
    'UDP',
    'HTTP',
    'Talk Button Control Style',
    'Toggle',
    'Push',
    'Save',
    'System',
    'System error',
    'Can not open registry !',
    'Settings saved',
    'Save parameter fail !',
    'Window Name:',
    'Sensitivity:',
    'Percentage:',
    'New',
    'Mute',
    'Motion Detection',
    'Save window failed',
    'Save window completed',
    'Please insert window names on all windows',
    'Warning',
    'Error',
    'Authenticated failed!',
    'Connection closed!',
    'Because the network environment problem,\ntransmission protocol changes to TCP.',
    'Because the connection problem of network environment,\ntransmission protocol changes to HTTP.',
    'Connected failed!',
    'The downstream audio connection for the current user is not authorized.',
    'The downstream audio connection is not allowed because server audio mode is set to %s.',
    'The media type has changed to video only because the current user is not authorized for downstream audio connection.',
    'The media type has changed to video only because the audio mode is set to %s.',
    'The connection is closed because the current user is not authorized for downstream audio connection and the server mode is %s.',
    'The connection is closed because server audio mode is set to %s and the user is not authorized for upstream audio connection.',
    'The upstream channel is occupied, please try later.',
    'Media Options',
    'Disable audio',
    'Speaker button operation',
    'The auto-detection order of transmission protocol is UDP->HTTP',
    'Please select one protocol as the default protocol.',
    'Full-duplex',
    'Half-duplex',
    'Talk Only',
    'Listen Only',
    'Audio Disabled',
    'A Disabled',
    'Audio Only',
    'None',
    'Connecting to %s',
    'No Sound Card',
    'Disable digital zoom',
    'Zoom Factors:',
    'Connections already exceed the limit. Please connect again later.',
    'The upstream audio connection is not allowed because server audio mode is set to %s.',
]

# Rows in which TC, SC and JP differ from EN: number -> (TC, SC, JP).
DIFF = {
    36: ('Downstream audio connection for current user is not authorized!', 'Downstream audio connection for current user is not authorized!', 'Audio is disabled because downstream audio connection for current user is not authorized!'),
    37: ('Downstream audio connection is not allowed because server audio mode is set to %s!', 'Downstream audio connection is not allowed because server audio mode is set to %s!', 'Downstream audio connection is not allowed because server audio mode is set to %s!'),
    38: ('Media type is changed to video only because current user is not authorized for downstream audio connection!', 'Media type is changed to video only because current user is not authorized for downstream audio connection!', 'Media type is changed to video only because current user is not authorized for downstream audio connection!'),
    39: ('Media type is changed to video only because server audio mode is set to %s!', 'Media type is changed to video only because server audio mode is set to %s!', 'Media type is changed to video only because server audio mode is set to %s!'),
    40: ('Connection is closed because the current user is not authorized for downstream audio connection and the server mode is %s!', 'Connection is closed because the current user is not authorized for downstream audio connection and the server mode is %s!', 'Connection is closed because the current user is not authorized for downstream audio connection and the server mode is %s!'),
    41: ('Connection is closed because server audio mode is set to %s and user is not authorized for upstream audio connection!', 'Connection is closed because server audio mode is set to %s and user is not authorized for upstream audio connection!', 'Connection is closed because server audio mode is set to %s and user is not authorized for upstream audio connection!'),
    42: ('Upstream channel is occupied, please try latter', 'Upstream channel is occupied, please try latter', 'Upstream channel is occupied, please try latter'),
    58: ('取消數位放大', '关闭数字变倍', 'デジタルズーム停止'),
    59: ('放大倍率：', '放大倍数 :', 'ズーム比率 :'),
}


def c_literal(data):
    s = '"'
    for b in data:
        if b == 0x22 or b == 0x5C:
            s += '\\' + chr(b)
        elif b == 0x0A:
            s += '\\n'
        elif 0x20 <= b < 0x7F:
            s += chr(b)
        else:
            s += '\\%03o' % b
    return s + '"'


def convert(text, page):
    return subprocess.run(['iconv', '-f', 'UTF-8', '-t', page], input=text.encode('utf-8'),
                          stdout=subprocess.PIPE, check=True).stdout


def table(name, column, page):
    lines = ['const char* const %s[62] = {' % name]
    for n, text in enumerate(EN):
        data = convert(DIFF[n][column], page) if column >= 0 and n in DIFF else text.encode('ascii')
        lines.append('    %s,' % c_literal(data))
    lines.append('};')
    return lines


print('// The four built-in text tables (generated by tools/gen_lang_tables.py; TC, SC and JP as bytes')
print('// of code pages 950, 936 and 932).')
for lines in (table('kTextEN', -1, ''), table('kTextTC', 0, 'CP950'), table('kTextSC', 1, 'CP936'),
              table('kTextJP', 2, 'CP932')):
    print('\n'.join(lines))
