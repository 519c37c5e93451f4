#!/usr/bin/python3
# A small window that offers one file for dragging, as a file manager does (text/uri-list).
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uri = sys.argv[1]
window = Gtk.Window(title="drag source")
window.set_default_size(160, 160)
button = Gtk.Button(label="file")
window.add(button)
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()


def give(widget, context, data, info, time):
    data.set_uris([uri])
    print("given", flush=True)


button.connect("drag-data-get", give)
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("ready", flush=True)
Gtk.main()
