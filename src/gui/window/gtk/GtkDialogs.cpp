/*
 * Shows a dialog described by a Platform_n::Dialog_s as a modal GTK dialog and reports the id of
 * the button that ended it. ShowGtkDialog builds a row per item, and Sync copies the dialog's data
 * into the widgets. The signal handlers take the user's edits the other way, through the dialog's
 * own setters, and then call Sync again, so the data decides and the widgets follow.
 * InstallGtkDialogs records the calling thread and registers the front end; a request from another
 * thread is declined with false.
 */
#include "gui/window/GtkDialogs.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "gui/window/gtk/WindowGtk.h"

namespace {

// Held just long enough to read or write s_GtkThread, not while a dialog runs, so another thread
// that asks for a dialog meanwhile gets its refusal at once.
std::mutex s_Lock;
std::thread::id s_GtkThread;  // Guarded by s_Lock

// The widgets of one item: the row shown or hidden, and the input it holds.
struct ItemView_s {
  // Sync and the handlers tell the kind of an item by which of these pointers is set; a plain text
  // item has a row and nothing else.
  GtkWidget* m_pRow { nullptr };
  GtkWidget* m_pEntry { nullptr };       // one-line field
  GtkTextBuffer* m_pBuffer { nullptr };  // many-line field
  GtkWidget* m_pCheck { nullptr };
  GtkWidget* m_pInput { nullptr };  // the editable field's widget, for the first focus
};

// Ties the dialog's data to its widgets for one ShowGtkDialog call and lives on that call's stack.
// The vectors match the dialog's by index, so items and buttons must not be added, removed or
// reordered while the dialog is shown.
struct DialogView_s {
  Platform_n::Dialog_s* m_pDialog { nullptr };
  std::vector<ItemView_s> m_Items;    // as m_pDialog->m_Items
  std::vector<GtkWidget*> m_Buttons;  // as m_pDialog->m_Buttons
  // True while Sync writes to the widgets. GTK emits "changed" and "toggled" for changes made by
  // code too; without this flag the handlers would take them for user input and call Sync from
  // within Sync.
  bool m_bSyncing { false };
};

// GTK returns a newly allocated copy of the text, which has to be freed once the string holds it.
std::string BufferText(GtkTextBuffer* pBuffer) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(pBuffer, &start, &end);
  gchar* pzText = gtk_text_buffer_get_text(pBuffer, &start, &end, FALSE);
  std::string text = pzText != nullptr ? pzText : "";
  g_free(pzText);
  return text;
}

// At most nMaxLength characters (0: no limit), cut at a character boundary.
std::string Limit(const std::string& text, size_t nMaxLength) {
  // Lengths count characters, not bytes. With a limit of 3, "éèàb" has 4 characters in 7 bytes;
  // the pointer for offset 3 lies at byte 6, so "éèà" is kept whole.
  if (nMaxLength == 0 || g_utf8_strlen(text.c_str(), -1) <= static_cast<glong>(nMaxLength)) return text;
  const gchar* pzEnd = g_utf8_offset_to_pointer(text.c_str(), static_cast<glong>(nMaxLength));
  return text.substr(0, static_cast<size_t>(pzEnd - text.c_str()));
}

// Shows the widgets as the dialog's data says (after the change rule ran).
void Sync(DialogView_s& view) {
  view.m_bSyncing = true;
  Platform_n::Dialog_s& dialog = *view.m_pDialog;
  for (size_t i = 0; i < dialog.m_Items.size(); ++i) {
    const Platform_n::DialogItem_s& item = dialog.m_Items[i];
    ItemView_s& widgets = view.m_Items[i];
    gtk_widget_set_visible(widgets.m_pRow, item.m_bVisible);
    // Written when different and not otherwise: setting the text moves the cursor, which would
    // disturb the user at each key typed. The comparison is of the characters, since m_Value is a
    // string object.
    if (widgets.m_pEntry != nullptr && gtk_entry_get_text(GTK_ENTRY(widgets.m_pEntry)) != item.m_Value) {
      gtk_entry_set_text(GTK_ENTRY(widgets.m_pEntry), item.m_Value.c_str());
    }
    if (widgets.m_pBuffer != nullptr && BufferText(widgets.m_pBuffer) != item.m_Value) {
      gtk_text_buffer_set_text(widgets.m_pBuffer, item.m_Value.c_str(), -1);
    }
    if (widgets.m_pCheck != nullptr &&
        (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widgets.m_pCheck)) != FALSE) != item.m_bChecked) {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widgets.m_pCheck), item.m_bChecked);
    }
  }
  for (size_t i = 0; i < dialog.m_Buttons.size(); ++i) {
    gtk_widget_set_visible(view.m_Buttons[i], dialog.m_Buttons[i].m_bVisible);
    gtk_widget_set_sensitive(view.m_Buttons[i], dialog.m_Buttons[i].m_bEnabled);
  }
  view.m_bSyncing = false;
}

// The user data of an item's signals. It carries the index, from which a handler finds both the
// item's data and its widgets.
struct ChangeSource_s {
  DialogView_s* m_pView;
  size_t m_nItem;
};

// Shared by one-line and many-line fields. The dialog gets the new text by item id, and Sync then
// shows whatever its data holds afterwards, in this field and in the others.
void OnFieldChanged(ChangeSource_s* pSource) {
  DialogView_s& view = *pSource->m_pView;
  if (view.m_bSyncing) return;
  Platform_n::DialogItem_s& item = view.m_pDialog->m_Items[pSource->m_nItem];
  ItemView_s& widgets = view.m_Items[pSource->m_nItem];
  std::string text =
      widgets.m_pEntry != nullptr ? gtk_entry_get_text(GTK_ENTRY(widgets.m_pEntry)) : BufferText(widgets.m_pBuffer);
  // A text buffer has no length limit of its own, so it is applied here. With a limit of 5, typing
  // the sixth letter of "abcdef" passes "abcde" on.
  view.m_pDialog->SetFieldValue(item.m_nId, Limit(text, item.m_nMaxLength));
  Sync(view);
}

void OnEntryChanged(GtkEditable*, gpointer pData) { OnFieldChanged(static_cast<ChangeSource_s*>(pData)); }
void OnBufferChanged(GtkTextBuffer*, gpointer pData) { OnFieldChanged(static_cast<ChangeSource_s*>(pData)); }

// The button already has its new state when "toggled" arrives, so the state is read from the
// widget.
void OnCheckToggled(GtkToggleButton* pButton, gpointer pData) {
  auto* pSource = static_cast<ChangeSource_s*>(pData);
  DialogView_s& view = *pSource->m_pView;
  if (view.m_bSyncing) return;
  view.m_pDialog->SetChecked(view.m_pDialog->m_Items[pSource->m_nItem].m_nId,
                             gtk_toggle_button_get_active(pButton) != FALSE);
  Sync(view);
}

// Gives the icon's name in the desktop's icon theme, or null for no icon, in which case
// ShowGtkDialog leaves out the image.
const char* IconName(Platform_n::DialogIcon_e eIcon) {
  switch (eIcon) {
    case Platform_n::DIALOGICON_Information: return "dialog-information";
    case Platform_n::DIALOGICON_Warning: return "dialog-warning";
    case Platform_n::DIALOGICON_Error: return "dialog-error";
    case Platform_n::DIALOGICON_None: break;
  }
  return nullptr;
}

// Builds the row and notes its widgets for Sync. Initial values are set before the signals are
// connected: a handler running now would call Sync while later rows and the buttons do not exist
// yet.
GtkWidget* MakeItemRow(const Platform_n::DialogItem_s& item, ItemView_s& widgets, ChangeSource_s* pSource,
                       bool bEnterTakesDefault) {
  GtkWidget* pRow = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  if (item.m_eKind == Platform_n::DIALOGITEM_Text) {
    GtkWidget* pLabel = gtk_label_new(item.m_Label.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(pLabel), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(pLabel), 70);
    gtk_label_set_xalign(GTK_LABEL(pLabel), 0.0f);
    // Lets the user copy the message, but also makes the label able to take the focus, so
    // ShowGtkDialog has to choose the first focus itself.
    gtk_label_set_selectable(GTK_LABEL(pLabel), TRUE);
    gtk_box_pack_start(GTK_BOX(pRow), pLabel, FALSE, FALSE, 0);
  } else if (item.m_eKind == Platform_n::DIALOGITEM_CheckBox) {
    widgets.m_pCheck = gtk_check_button_new_with_label(item.m_Label.c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widgets.m_pCheck), item.m_bChecked);
    g_signal_connect(widgets.m_pCheck, "toggled", G_CALLBACK(OnCheckToggled), pSource);
    gtk_box_pack_start(GTK_BOX(pRow), widgets.m_pCheck, FALSE, FALSE, 0);
  } else {
    if (!item.m_Label.empty()) {
      GtkWidget* pLabel = gtk_label_new(item.m_Label.c_str());
      gtk_label_set_xalign(GTK_LABEL(pLabel), 0.0f);
      gtk_box_pack_start(GTK_BOX(pRow), pLabel, FALSE, FALSE, 0);
    }
    if (item.m_bMultiLine) {
      GtkWidget* pText = gtk_text_view_new();
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(pText), GTK_WRAP_WORD_CHAR);
      gtk_text_view_set_editable(GTK_TEXT_VIEW(pText), !item.m_bReadOnly);
      gtk_text_view_set_monospace(GTK_TEXT_VIEW(pText), item.m_bReadOnly);
      // A read-only field leaves m_pInput null and is thereby passed over for the first focus.
      if (!item.m_bReadOnly) widgets.m_pInput = pText;
      widgets.m_pBuffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(pText));
      gtk_text_buffer_set_text(widgets.m_pBuffer, item.m_Value.c_str(), -1);
      g_signal_connect(widgets.m_pBuffer, "changed", G_CALLBACK(OnBufferChanged), pSource);
      GtkWidget* pScroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(pScroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(pScroll), GTK_SHADOW_IN);
      // A fixed size, so that a long text scrolls instead of stretching the dialog.
      gtk_widget_set_size_request(pScroll, 460, item.m_bReadOnly ? 160 : 80);
      gtk_container_add(GTK_CONTAINER(pScroll), pText);
      gtk_box_pack_start(GTK_BOX(pRow), pScroll, TRUE, TRUE, 0);
    } else {
      widgets.m_pEntry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(widgets.m_pEntry), item.m_Value.c_str());
      gtk_editable_set_editable(GTK_EDITABLE(widgets.m_pEntry), !item.m_bReadOnly);
      if (!item.m_bReadOnly) widgets.m_pInput = widgets.m_pEntry;
      if (item.m_nMaxLength > 0)
        gtk_entry_set_max_length(GTK_ENTRY(widgets.m_pEntry), static_cast<gint>(item.m_nMaxLength));
      // Enter in this field then presses the default button, which ShowGtkDialog sets with
      // gtk_dialog_set_default_response.
      gtk_entry_set_activates_default(GTK_ENTRY(widgets.m_pEntry), bEnterTakesDefault);
      g_signal_connect(widgets.m_pEntry, "changed", G_CALLBACK(OnEntryChanged), pSource);
      gtk_box_pack_start(GTK_BOX(pRow), widgets.m_pEntry, FALSE, FALSE, 0);
    }
  }
  return pRow;
}

// The answer when the dialog was closed without a button: the refusal of a consent question,
// else Cancel when offered, else the default.
int ClosedAnswer(const Platform_n::Dialog_s& dialog) {
  if (dialog.m_nRefusalButton != 0) return dialog.m_nRefusalButton;
  for (const Platform_n::DialogButton_s& button : dialog.m_Buttons) {
    // A Cancel button that is hidden or disabled is not on offer, so the search passes it and the
    // default button's id is returned.
    if (button.m_nId == Platform_n::DIALOGID_Cancel && button.m_bVisible && button.m_bEnabled) return button.m_nId;
  }
  return dialog.m_nDefaultButton;
}

}  // namespace

// Returns false, with *pResult untouched, on a thread other than the recorded one or without a
// display. Otherwise it blocks until the dialog ends, stores the answer and returns true. While no
// thread is recorded, s_GtkThread equals no running thread's id and each call is declined.
bool ShowGtkDialog(Platform_n::Dialog_s& dialog, int* pResult) {
  {
    std::lock_guard<std::mutex> guard(s_Lock);
    if (std::this_thread::get_id() != s_GtkThread) return false;
  }
  if (!WindowGtk_n::Initialise()) return false;
  // The change rule runs once before the widgets are built, so the first display already follows
  // it.
  if (dialog.m_OnChange) dialog.m_OnChange(dialog);

  DialogView_s view;
  view.m_pDialog = &dialog;
  view.m_Items.resize(dialog.m_Items.size());
  // Sized in full before the loop below hands out addresses of its elements; growing it later
  // would leave the signals with dangling pointers.
  std::vector<ChangeSource_s> sources(dialog.m_Items.size());

  GtkWidget* pDialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(pDialog), dialog.m_Caption.c_str());
  gtk_window_set_modal(GTK_WINDOW(pDialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(pDialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(pDialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(pDialog), FALSE);

  GtkWidget* pContent = gtk_dialog_get_content_area(GTK_DIALOG(pDialog));
  GtkWidget* pBody = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(pBody), 12);
  if (const char* pzIcon = IconName(dialog.m_eIcon)) {
    GtkWidget* pIcon = gtk_image_new_from_icon_name(pzIcon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(pIcon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(pBody), pIcon, FALSE, FALSE, 0);
  }
  GtkWidget* pItems = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  for (size_t i = 0; i < dialog.m_Items.size(); ++i) {
    sources[i] = { &view, i };
    view.m_Items[i].m_pRow = MakeItemRow(dialog.m_Items[i], view.m_Items[i], &sources[i], dialog.m_bEnterTakesDefault);
    gtk_box_pack_start(GTK_BOX(pItems), view.m_Items[i].m_pRow, TRUE, TRUE, 0);
  }
  gtk_box_pack_start(GTK_BOX(pBody), pItems, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(pContent), pBody, TRUE, TRUE, 0);
  for (const Platform_n::DialogButton_s& button : dialog.m_Buttons) {
    view.m_Buttons.push_back(gtk_dialog_add_button(GTK_DIALOG(pDialog), button.m_Label.c_str(), button.m_nId));
  }
  if (dialog.m_nDefaultButton != 0) gtk_dialog_set_default_response(GTK_DIALOG(pDialog), dialog.m_nDefaultButton);

  // Must come before Sync: show_all makes every row visible, including those the dialog hides.
  gtk_widget_show_all(pBody);
  Sync(view);  // hides what the dialog hides
  // The first focus: the first field to fill in, else the default button (never a text, whose
  // selection would catch the typing and Enter).
  GtkWidget* pFocus = nullptr;
  for (size_t i = 0; i < dialog.m_Items.size() && pFocus == nullptr; ++i) {
    if (dialog.m_Items[i].m_bVisible) pFocus = view.m_Items[i].m_pInput;
  }
  if (pFocus == nullptr && dialog.m_nDefaultButton != 0) {
    pFocus = gtk_dialog_get_widget_for_response(GTK_DIALOG(pDialog), dialog.m_nDefaultButton);
  }
  if (pFocus != nullptr && gtk_widget_get_sensitive(pFocus)) gtk_widget_grab_focus(pFocus);
  // Runs a nested main loop, so other GTK callbacks still arrive. The button ids serve as response
  // codes and have to be positive: GTK's own codes are negative, such as -4 for a closed window,
  // and lead to ClosedAnswer.
  int nResponse = gtk_dialog_run(GTK_DIALOG(pDialog));
  // Ends the signals while view and sources, which the handlers point to, still exist.
  gtk_widget_destroy(pDialog);
  WindowGtk_n::Pump();  // the window goes from the screen now, not at the next frame

  *pResult = nResponse > 0 ? nResponse : ClosedAnswer(dialog);
  return true;
}

// Has to be called on the thread that runs GTK, because it makes the calling thread the one
// allowed to show dialogs. The thread is recorded first, so a request that comes right after the
// registration finds it.
void InstallGtkDialogs() {
  {
    std::lock_guard<std::mutex> guard(s_Lock);
    s_GtkThread = std::this_thread::get_id();
  }
  Platform_n::SetDialogFrontEnd(ShowGtkDialog);
}

// Undoes InstallGtkDialogs in reverse order: a call still on its way after the front end is
// withdrawn is declined once the thread id is cleared.
void RemoveGtkDialogs() {
  Platform_n::SetDialogFrontEnd(nullptr);
  std::lock_guard<std::mutex> guard(s_Lock);
  s_GtkThread = std::thread::id();
}
