"""The Nautilus types the extension uses: interfaces to subclass, and a menu item that keeps
its properties and handlers so that a test can activate it."""


class MenuProvider:
    pass


class InfoProvider:
    pass


class MenuItem:
    def __init__(self, **properties):
        self.properties = properties
        self.handlers = []

    def connect(self, signal, handler, *args):
        self.handlers.append((signal, handler, args))

    def activate(self):
        for signal, handler, args in self.handlers:
            if signal == "activate":
                handler(self, *args)
